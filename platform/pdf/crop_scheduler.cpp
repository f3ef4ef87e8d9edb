// A page's batch of crops (Page::save_pngs) on the render pool: the pool's threads, shared by
// every document, and the scheduler that spreads a batch's renders, encodings and writes over them.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "platform/pdf/mupdf_internal.h"

namespace rovuqx::pdf {

using namespace detail;  // the adapter's shared pieces (mupdf_internal.h)

namespace {

PixelBox unite(const PixelBox& a, const PixelBox& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool overlap(const PixelBox& a, const PixelBox& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Rendering threads shared by every document, made on first use and kept for the process's
// life, each with its own context: a page's batch of crops starts no thread and clones no
// context. A batch runs `work` on the calling thread and on up to `helpers` pool threads at once;
// `work` must take its jobs from a shared list, so that a helper that comes late finds none.
class RenderPool {
 public:
  static RenderPool& instance() {
    static RenderPool pool;
    return pool;
  }

  void run(const std::function<void()>& work, std::size_t helpers) {
    Batch batch{&work, helpers};
    if (helpers) {
      std::lock_guard lock(mutex_);
      while (threads_.size() < std::min(helpers, MAX_HELPERS)) threads_.emplace_back([this] { serve(); });
      queue_.push_back(&batch);
    }
    // As many as the batch wants: the others would wake only to find it taken.
    for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
    work();
    std::unique_lock lock(mutex_);
    if (auto it = std::find(queue_.begin(), queue_.end(), &batch); it != queue_.end()) queue_.erase(it);
    done_.wait(lock, [&] { return batch.running == 0; });
  }

  ~RenderPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  static constexpr std::size_t MAX_HELPERS = 7;
  struct Batch {
    const std::function<void()>* work;
    std::size_t wanted;
    int running = 0;
  };

  void serve() {
    while (true) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        batch = queue_.front();
        ++batch->running;
        if (--batch->wanted == 0) queue_.pop_front();
      }
      (*batch->work)();
      {
        std::lock_guard lock(mutex_);
        --batch->running;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Batch*> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// A region holding several crops costs one walk of the page's recording where the crops would
// cost one each, and draws each glyph once where crops side by side draw the glyphs they share
// twice. Crops are cut from one render of their common region while it is at most this many
// times the pixels they hold themselves.
constexpr std::int64_t SHARED_AREA_FACTOR = 3;

// One save_pngs batch on the render pool. Renders run on the MuPDF context of the thread that
// takes them; each serves one job, or a group of jobs cut from one render of their common
// region. Encoding a job's PNG and writing its file call nothing of MuPDF and run on whichever
// thread is free. Jobs are done as if one after another: once job k failed, no work starts
// that only jobs after k need, and every job before k is still done.
//
// One render runs at a time: renders on contexts that share MuPDF's glyph cache and font
// rasteriser wait on each other's locks, and a thread that holds one while the machine is busy
// stalls all the others. At most two files are written at a time: the file system makes a
// folder's new names one after another, and more writers only spin on its lock. The other
// threads encode, each band's crops as soon as it is rendered.
class RenderBatch {
 public:
  RenderBatch(detail::PageState& page, const std::vector<PngJob>& jobs, std::vector<PngResult>& results,
              std::size_t threads)
      : page_(page), jobs_(jobs), results_(results), threads_(threads), boxes_(jobs.size()) {
    plan();
  }

  // The work of one thread until nothing is left for it: a render when none runs, else a file
  // to write when a writer's place is free, else a crop to encode.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (rendering_ == 0 && next_render_ < renders_.size()) {
        const Render& r = renders_[next_render_++];
        if (r.members.front() > first_failed_) continue;
        ++rendering_;
        lock.unlock();
        std::shared_ptr<const Pixels> pixels;
        std::exception_ptr error;
        try {
          pixels = render_pixels(thread_context(), page_, list_.list, r.scale, r.box);
        } catch (...) {
          error = std::current_exception();
        }
        lock.lock();
        --rendering_;
        for (std::size_t k : r.members) {
          if (error) {
            fail(k, error);
          } else {
            encodes_.push_back({k, pixels});
          }
        }
        wake((error ? 0 : r.members.size()) + (next_render_ < renders_.size() ? 1 : 0));
        continue;
      }
      if (writing_ < MAX_WRITERS && !writes_.empty()) {
        Write w = std::move(writes_.front());
        writes_.pop_front();
        if (w.job > first_failed_) continue;
        ++writing_;
        lock.unlock();
        write(w);
        lock.lock();
        --writing_;
        wake(writes_.empty() ? 0 : 1);
        continue;
      }
      if (!encodes_.empty()) {
        Encode e = std::move(encodes_.front());
        encodes_.pop_front();
        if (e.job > first_failed_) continue;
        lock.unlock();
        std::string png;
        std::exception_ptr error;
        try {
          png = encode_part(*e.pixels, boxes_[e.job], jobs_[e.job].fast);
        } catch (...) {
          error = std::current_exception();
        }
        e.pixels.reset();
        lock.lock();
        if (error) {
          fail(e.job, error);
        } else {
          writes_.push_back({e.job, std::move(png)});
        }
        wake(error ? 0 : 1);
        continue;
      }
      if (rendering_ == 0 && next_render_ == renders_.size() && writes_.empty()) {
        changed_.notify_all();  // nothing is left for those waiting either
        return;
      }
      changed_.wait(lock);
    }
  }

  // Wakes a waiting thread for each of `tasks` new pieces of work: waking them all at every step
  // costs the waking thread a signal to each, and each of them a switch in and out, most for nothing.
  void wake(std::size_t tasks) {
    for (std::size_t k = 0; k < tasks; ++k) changed_.notify_one();
  }

  // Threads worth giving the batch: one per render or encoding, whichever is more.
  std::size_t tasks() const { return std::max(renders_.size(), jobs_.size()); }

 private:
  struct Render {
    double scale;
    PixelBox box;
    std::vector<std::size_t> members;  // ascending
  };
  struct Encode {
    std::size_t job;
    std::shared_ptr<const Pixels> pixels;
  };
  struct Write {
    std::size_t job;
    std::string png;
  };

  // Under mutex_ (or before any thread runs).
  void fail(std::size_t k, std::exception_ptr error) {
    results_[k].error = std::move(error);
    first_failed_ = std::min(first_failed_, k);
  }

  void write(const Write& w) {
    const PngJob& job = jobs_[w.job];
    try {
      files::atomic_text(job.file, w.png, files::WriteOptions{.sync = job.sync});
      std::lock_guard lock(mutex_);
      results_[w.job].written = true;
    } catch (...) {
      std::lock_guard lock(mutex_);
      fail(w.job, std::current_exception());
    }
  }

  // Checks every job's region, then groups the crops that may share a render: the same scale,
  // close together, and nothing whose pixels could change with the region rendered around them.
  // The draw device cuts what it rasterises at the region's edge: glyphs from the glyph cache and
  // rectangles come out the same either way, while a path cut there gets an edge of its own, a
  // little off the path's own (so a crop that a path, stroked text or a large glyph crosses, or a
  // shading, renders alone), and an image is decoded and scaled for the part it draws (so does a
  // crop that touches one).
  void plan() {
    std::vector<std::size_t> valid;
    for (std::size_t k = 0; k < jobs_.size(); ++k) {
      try {
        boxes_[k] = render_box(page_, jobs_[k].scale, jobs_[k].clip);
        valid.push_back(k);
      } catch (...) {
        fail(k, std::current_exception());
      }
    }
    std::vector<std::size_t> shareable;
    if (valid.size() > 1) {
      std::vector<Rect> images, paths;
      bool odd = false;
      double max_glyph = 0;
      try {
        std::lock_guard lock(page_.doc->mutex);
        const detail::Collected& c = collected(page_);
        for (const ImagePlacement& im : c.images) images.push_back(im.bbox);
        images.insert(images.end(), c.masks.begin(), c.masks.end());
        paths = c.uneven;
        odd = c.shades > 0 || c.odd_text > 0;
        max_glyph = c.max_glyph;
      } catch (const std::exception&) {
        odd = true;  // what the page draws is unknown: each crop renders on its own
      }
      for (std::size_t k : valid) {
        const PngJob& job = jobs_[k];
        const PixelBox& box = boxes_[k];
        // Glyphs past this size are drawn as paths, not cached images.
        bool alone = odd || max_glyph * job.scale > 100;
        for (const Rect& im : images) {
          const PixelBox b = pixel_box(im, job.scale);
          alone = alone || overlap({b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1}, box);
        }
        for (const Rect& p : paths) {
          if (alone) break;
          const PixelBox b = pixel_box(p, job.scale);
          const PixelBox reach{b.x0 - 2, b.y0 - 2, b.x1 + 2, b.y1 + 2};
          const bool inside = reach.x0 >= box.x0 && reach.y0 >= box.y0 && reach.x1 <= box.x1 && reach.y1 <= box.y1;
          alone = overlap(reach, box) && !inside;
        }
        (alone ? singles_ : shareable).push_back(k);
      }
    } else {
      singles_ = valid;
    }
    // Groups by scale, each read from the top down, closed when the common region would grow
    // past SHARED_AREA_FACTOR times the pixels of its crops.
    std::stable_sort(shareable.begin(), shareable.end(), [&](std::size_t a, std::size_t b) {
      if (jobs_[a].scale != jobs_[b].scale) return jobs_[a].scale < jobs_[b].scale;
      return boxes_[a].y0 < boxes_[b].y0;
    });
    for (std::size_t i = 0; i < shareable.size();) {
      PixelBox box = boxes_[shareable[i]];
      std::int64_t own = pixels_in(box);
      std::size_t j = i + 1;
      for (; j < shareable.size() && jobs_[shareable[j]].scale == jobs_[shareable[i]].scale; ++j) {
        const PixelBox wider = unite(box, boxes_[shareable[j]]);
        const std::int64_t more = own + pixels_in(boxes_[shareable[j]]);
        if (pixels_in(wider) > SHARED_AREA_FACTOR * more) break;
        box = wider;
        own = more;
      }
      add_bands({shareable.begin() + static_cast<std::ptrdiff_t>(i), shareable.begin() + static_cast<std::ptrdiff_t>(j)},
                own);
      i = j;
    }
    for (std::size_t k : singles_) renders_.push_back({jobs_[k].scale, boxes_[k], {k}});
    // Earlier jobs first, as they would be done one after another.
    std::sort(renders_.begin(), renders_.end(),
              [](const Render& a, const Render& b) { return a.members.front() < b.members.front(); });
  }

  // A group's renders: with several threads, bands of consecutive crops of about equal pixels,
  // one rendered after the other, each band's crops encoded while the next one renders.
  void add_bands(const std::vector<std::size_t>& group, std::int64_t pixels) {
    const std::size_t bands = threads_ > 1 ? std::min(MAX_BANDS, (group.size() + 1) / 2) : 1;
    const double scale = jobs_[group.front()].scale;
    std::int64_t done = 0;
    std::size_t band = 0;
    Render render{scale, {}, {}};
    for (std::size_t k : group) {
      render.box = render.members.empty() ? boxes_[k] : unite(render.box, boxes_[k]);
      render.members.push_back(k);
      done += pixels_in(boxes_[k]);
      const bool full = done * static_cast<std::int64_t>(bands) >= pixels * static_cast<std::int64_t>(band + 1);
      if (band + 1 < bands && full && k != group.back()) {
        std::sort(render.members.begin(), render.members.end());
        renders_.push_back(std::exchange(render, Render{scale, {}, {}}));
        ++band;
      }
    }
    std::sort(render.members.begin(), render.members.end());
    renders_.push_back(std::move(render));
  }

  static constexpr std::size_t MAX_BANDS = 4;
  static constexpr int MAX_WRITERS = 2;

  detail::PageState& page_;
  const std::vector<PngJob>& jobs_;
  std::vector<PngResult>& results_;
  const std::size_t threads_;
  std::vector<PixelBox> boxes_;  // each job's pixels
  std::vector<std::size_t> singles_;
  std::vector<Render> renders_;
  const ListRef list_{page_};
  std::mutex mutex_;
  std::condition_variable changed_;  // a render, an encoding or a write ended
  std::deque<Encode> encodes_;
  std::deque<Write> writes_;
  std::size_t next_render_ = 0;
  int rendering_ = 0, writing_ = 0;
  std::size_t first_failed_ = SIZE_MAX;
};

}  // namespace

std::vector<PngResult> Page::save_pngs(const std::vector<PngJob>& jobs, int threads) const {
  std::vector<PngResult> results(jobs.size());
  if (jobs.empty()) return results;
  if (state_->doc->isolated) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      try {
        const PngJob& job = jobs[k];
        const PixelBox box = render_box(*state_, job.scale, job.clip);
        files::atomic_text(job.file, encode_part(*render_isolated(*state_, job.scale, box), box, job.fast),
                           files::WriteOptions{.sync = job.sync});
        results[k].written = true;
      } catch (...) {
        results[k].error = std::current_exception();
        break;
      }
    }
    return results;
  }
  if (threads <= 0) threads = std::clamp(process::cpu_count(), 1, 8);
  RenderBatch batch(*state_, jobs, results, static_cast<std::size_t>(threads));
  RenderPool::instance().run([&] { batch.work(); },
                             std::min(static_cast<std::size_t>(threads), batch.tasks()) - 1);
  return results;
}

}  // namespace rovuqx::pdf
