// Publication of a job's output folder to its public location.
//
// publish_job(job): when job["public_output"] is a non-empty text, brings that folder up to date
// with job["output"]: every regular file directly in the output folder (not the temporary files
// of interrupted writes, nor hidden ".lock" files) is copied over by whole-file replacement, so a
// reader of the public folder never sees a half-written file; a file whose public copy already holds the same bytes is
// left as it is, so each draft's publication writes only what changed. status.json is copied
// last. A null or empty "public_output" publishes nothing. The public folder is created when
// missing. Failures raise OSError naming the file.
#pragma once

#include "base/json.h"

namespace rovuqx::result_tree {

// The public location of a job, or "" when it has none (a missing, null or empty "public_output").
std::string public_output(const Json& job);

void publish_job(const Json& job);

}  // namespace rovuqx::result_tree
