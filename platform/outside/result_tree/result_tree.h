// Publication of a job's output folder to its public location, and the rule that keeps both
// folders away from the data root.
//
// publish_job(job): when job["public_output"] is a non-empty text, brings that folder up to date
// with job["output"]. Only the job's own files are copied (is_job_file: the names the conversion
// job and its steps write, directly in the output folder), and only when they are regular files
// themselves: a link is never followed, whatever its name; dotfiles, the temporary files of
// interrupted writes and anything else a folder holds stay where they are, and so does job.json,
// whose task configuration (credential snapshots, service addresses) is for the job alone, as
// review.json keeps it from readers too. Each copy replaces its
// public file whole and keeps the permission bits of the job's file (a 0600 file stays 0600), so
// a reader of the public folder never sees a half-written file and a link there is replaced, not
// written through; a public file that already holds the same bytes and bits is left as it is, so
// each draft's publication writes only what changed. status.json is copied last. A null or empty
// "public_output" publishes nothing. The public folder is created when missing. Both folders pass
// check_locations() first. Failures raise OSError naming the file.
//
// check_locations(job): refuses a job whose output folder or public location is the data root
// (settings::root()), lies inside it anywhere but below its jobs/ folder, or holds it: the data
// root keeps the stored keys, settings and caches, which a job must neither publish nor replace.
// Paths are compared resolved (links followed), so a link into the data root is refused as well.
// A relative path is refused too: it would name a folder of whichever process reads it. ValueError
// with the sentence naming the folder.
//
// check_folders(job, earlier): refuses (ValueError, 409) a job whose output folder or public
// location holds anything but the file the job reads (source_file) and interrupted writes' leftovers,
// unless it holds an earlier run on that same file: a folder of someone else's files, or another
// paper's results, would be replaced file by file with no copy kept, or left beside this run's.
// The earlier run is the job its job.json records, else the job of the data root's jobs/ folder
// that its status.json names; it counts when its copy of the file it read has this file's bytes,
// or, without a copy, when it read this very file or one of the same name. `earlier` names such a
// run in the sentence ("这份 PDF 的早前转换结果"). Writes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::result_tree {

// The public location of a job, or "" when it has none (a missing, null or empty "public_output").
std::string public_output(const Json& job);

void check_locations(const Json& job);

void check_folders(const Json& job, std::string_view earlier);

// The file a job reads: its "input_snapshot" when that is a non-empty text, else its "source".
std::filesystem::path source_file(const Json& job);

// Whether `name` (a file name) is one of the files a conversion job writes directly in its output
// folder: its records (job.json, status.json, review.json, ...), the copy of its PDF (the file name
// of "input_snapshot" when given, else of "source"), the copy of a Markdown document's companion
// PDF (the file name of "companion_pdf"), Art.css, the English and Chinese Markdown and
// the paper translation's own files, and the page files of its steps (page images, rejected
// pages, region crops and texts, native crops, formula crops and files, MinerU's images).
bool is_job_file(const Json& job, std::string_view name);

void publish_job(const Json& job);

}  // namespace rovuqx::result_tree
