#include "benchmark/jobs.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "benchmark/bench_output.h"
#include "benchmark/mimetra.h"
#include "benchmark/tracked_files.h"
#include "benchmark/workload.h"
#include "common/llist.h"
#include "common/program_exit.h"
#include "common/shown_name.h"

namespace mimetra {

namespace {

/// What the jobs of one sequence share: the gate each test starts at, and the way they tell
/// the waiting main thread, and each other, that one is done or has failed.
struct Shared {
  explicit Shared(std::ptrdiff_t jobs) : gate(jobs) {}
  std::barrier<> gate;
  std::atomic<bool> stop{false};
  std::atomic<int> first_failed{-1};
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
};

/// A job's view of the system: the calendar is the program's, its seed its own (the jobs'
/// random records differ); breaks and signals are the main thread's to take, which ends the
/// jobs by setting `stop`, seen at their next safe point.
class JobSystem final : public BenchSystem {
 public:
  JobSystem(BenchSystem& inner, const std::atomic<bool>& stop, std::uint32_t job)
      : inner_(inner), stop_(stop), job_(job) {}
  Stamp now_stamp() override { return inner_.now_stamp(); }
  std::uint32_t calendar_seconds() override { return inner_.calendar_seconds() + job_ * 7919u; }
  void sleep_seconds(std::uint16_t, const std::function<void()>&) override {}
  void install_break_handler() override {}
  bool take_break() override { return false; }
  bool take_termination() override { return stop_.load(); }

 private:
  BenchSystem& inner_;
  const std::atomic<bool>& stop_;
  std::uint32_t job_;
};

/// One job: its own files, system view and run state. What it prints goes into memory: n
/// jobs' lines mixed on one console would say nothing; the main thread prints their figures.
struct Job {
  std::unique_ptr<FileOps> own_files;
  std::unique_ptr<TrackedFiles> files;
  std::unique_ptr<JobSystem> system;
  /// What it printed, on the console and on the error stream.
  struct Captured {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = nullptr;
    bool open() { return (stream = open_memstream(&text, &size)) != nullptr; }
    std::string all() { return stream && std::fflush(stream) == 0 && text ? std::string(text, size) : std::string(); }
    ~Captured() {
      if (stream) std::fclose(stream);
      std::free(text);
    }
  } con, err;
  std::unique_ptr<Bench> bench;
  int status = 0;
  bool failed = false;
  std::thread thread;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { bench.reset(); }

  /// Why the job failed, as it said it, each line named with the job: its errors, and the
  /// console line of a transfer that failed.
  void tell_failure(int index, std::FILE* con_out, std::FILE* err_out) {
    std::string said = con.all();
    said.erase(said.find_last_not_of("\n\r ") + 1);
    std::size_t start = said.find_last_of("\n\r");
    said = start == std::string::npos ? said : said.substr(start + 1);
    if (said.rfind("Unexpected error", 0) == 0) std::fprintf(con_out, "\nJob %d: %s\n", index + 1, said.c_str());
    std::string errors = err.all();
    for (std::size_t at = 0; at < errors.size();) {
      std::size_t end = errors.find('\n', at);
      if (end == std::string::npos) end = errors.size();
      if (end > at) std::fprintf(err_out, "Job %d: %.*s\n", index + 1, static_cast<int>(end - at), errors.data() + at);
      at = end + 1;
    }
  }
};

void run_job(Job& job, MimetraMap& map, const char* dir, Shared& shared, int index) {
  try {
    (void)benchmark_drive(*job.bench, map, dir);
  } catch (const suite::ProgramExit& exit) {
    job.status = exit.status;
    job.failed = true;
  } catch (...) {
    // Memory or threads exhausted: the run ends as after any other failure.
    job.status = 1;
    job.failed = true;
  }
  if (job.failed) {
    job.files->remove_leftovers();
    job.files->set_direct(false);
    int none = -1;
    (void)shared.first_failed.compare_exchange_strong(none, index);
    shared.stop = true;
  }
  // The others do not wait for it at the next test.
  shared.gate.arrive_and_drop();
  {
    std::lock_guard lock(shared.mutex);
    ++shared.done;
  }
  shared.changed.notify_all();
}

/// Stops and joins every job however the sequence ends: no thread outlives its state, and
/// each has removed its files when it returns.
struct JoinAll {
  Shared& shared;
  std::vector<std::unique_ptr<Job>>& jobs;
  ~JoinAll() {
    shared.stop = true;
    for (auto& job : jobs)
      if (job->thread.joinable()) job->thread.join();
  }
};

/// The figures of all jobs together: the longest time, since they started together; the sums
/// of what they did and of their rates; the latencies over all their operations.
TestFigures together(const std::vector<const TestFigures*>& each) {
  TestFigures all = *each.front();
  all.elapsed_us = 0;
  all.operations = 0;
  all.ops_per_sec = 0;
  all.rounds = std::nullopt;
  all.bytes = all.bytes ? std::optional<std::uint64_t>(0) : std::nullopt;
  all.kb_per_sec = all.kb_per_sec ? std::optional<double>(0) : std::nullopt;
  all.mib_per_sec = all.mib_per_sec ? std::optional<double>(0) : std::nullopt;
  std::vector<LatencyHistogram> times(all.latency.size());
  for (const TestFigures* job : each) {
    all.elapsed_us = std::max(all.elapsed_us, job->elapsed_us);
    all.operations += job->operations;
    all.ops_per_sec += job->ops_per_sec;
    if (all.bytes && job->bytes) *all.bytes += *job->bytes;
    if (all.kb_per_sec && job->kb_per_sec) *all.kb_per_sec += *job->kb_per_sec;
    if (all.mib_per_sec && job->mib_per_sec) *all.mib_per_sec += *job->mib_per_sec;
    for (std::size_t k = 0; k < times.size() && k < job->latency.size(); ++k) times[k].merge(job->latency[k].times);
    all.jobs.push_back(*job);
  }
  for (std::size_t k = 0; k < times.size(); ++k) all.latency[k] = summarize(all.latency[k].kind, times[k]);
  return all;
}

std::string rates(const TestFigures& f) {
  char text[160];
  int n = f.kb_per_sec ? std::snprintf(text, sizeof text, "  (%.0f KB/sec)", *f.kb_per_sec) : 0;
  n += std::snprintf(text + n, sizeof text - n, "  %.0f ops/s", f.ops_per_sec);
  if (f.mib_per_sec) n += std::snprintf(text + n, sizeof text - n, "  %.2f MiB/s", *f.mib_per_sec);
  if (f.rounds) std::snprintf(text + n, sizeof text - n, "  %.2f rounds", *f.rounds);
  return text;
}

/// A line to the console and into the log.
void both(Bench& bench, const std::string& line) {
  std::fputs(line.c_str(), bench.con);
  out_printf(bench, bench.fh_log, "%s", line.c_str());
}

void print_test(Bench& bench, const TestFigures& all, bool first) {
  char line[320];
  char who[32];
  if (all.jobs.size() == 1)
    std::snprintf(who, sizeof who, "(1 job)");
  else
    std::snprintf(who, sizeof who, "(%zu jobs together)", all.jobs.size());
  std::snprintf(line, sizeof line, "%s%-38s   Elapsed time %10.3f ms%s  %s\n", first ? "\n" : "", all.name.c_str(),
                elapsed_ms(all.elapsed_us), rates(all).c_str(), who);
  both(bench, line);
  for (std::size_t j = 0; j < all.jobs.size(); ++j) {
    std::snprintf(line, sizeof line, "   job %-31zu   Elapsed time %10.3f ms%s\n", j + 1,
                  elapsed_ms(all.jobs[j].elapsed_us), rates(all.jobs[j]).c_str());
    both(bench, line);
  }
  std::string latencies = latency_line(all.latency);
  if (!latencies.empty()) out_printf(bench, bench.fh_log, "%s", latencies.c_str());
}

}  // namespace

bool jobs_fit(FileOps& files, const MimetraMap& map, std::FILE* out) {
  MimetraMap completed = map;
  complete_workload(completed);
  const std::uint64_t need = static_cast<std::uint64_t>(map.Jobs) * (completed.FileSize + JOB_SPARE_BYTES);
  for (auto* entry = static_cast<const char*>(suite::llist_first(map.DriveList)); entry;
       entry = static_cast<const char*>(suite::llist_next(map.DriveList))) {
    std::optional<std::uint64_t> free = files.free_bytes(entry);
    if (!free || *free >= need) continue;
    std::fprintf(out,
                 "ERROR: \"%s\" has %llu bytes free: /JOBS=%d needs %llu (a test file of %lu bytes and its dummy "
                 "files for each job)\n",
                 suite::ShownName(entry).c_str(), static_cast<unsigned long long>(*free), map.Jobs,
                 static_cast<unsigned long long>(need), static_cast<unsigned long>(completed.FileSize));
    return false;
  }
  return true;
}

int benchmark_drive_jobs(Bench& bench, MimetraMap& map, const char* dir) {
  const int n = bench.jobs;
  Stamp start = bench.system.now_stamp();
  const suite::ShownName shown_dir(dir);
  std::fprintf(bench.con, "\nBenchmarking drive \"%s\"\n", shown_dir.c_str());
  out_printf(bench, bench.fh_log, "\nBenchmarking drive \"%s\"                         %02d/%02d/%d %2d:%02d:%02d\n",
             shown_dir.c_str(), start.day, start.month, start.year, start.hour, start.minute, start.second);
  char line[200];
  if (n == 1)
    std::snprintf(line, sizeof line, "1 job (a thread), with a test file of %lu bytes and dummy files\n",
                  static_cast<unsigned long>(map.FileSize));
  else
    std::snprintf(line, sizeof line,
                  "%d jobs (threads) at once, each with a test file of %lu bytes and dummy files of its own, every "
                  "test started by all together\n",
                  n, static_cast<unsigned long>(map.FileSize));
  both(bench, line);
  std::fflush(bench.con);

  Shared shared(n);
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < n; ++i) {
    auto job = std::make_unique<Job>();
    job->own_files = bench.job_files();
    job->files = std::make_unique<TrackedFiles>(*job->own_files);
    job->system = std::make_unique<JobSystem>(bench.system, shared.stop, static_cast<std::uint32_t>(i));
    if (!job->con.open() || !job->err.open()) {
      system_error(bench, "Cannot start the jobs");
      suite::end_program(1);
    }
    job->bench.reset(new Bench{*job->files, bench.clock, *job->system, bench.uselib, bench.console, job->con.stream,
                               job->err.stream, nullptr, nullptr, MicroTimer{}, bench.FileSize});
    Bench& b = *job->bench;
    b.signed_random_sizes = bench.signed_random_sizes;
    b.rates = bench.rates;
    b.duration_us = bench.duration_us;
    b.cold = bench.cold;
    b.distinct_records = bench.distinct_records;
    b.direct_requested = bench.direct_requested;
    b.direct_on = bench.direct_on;
    b.direct_refusals = bench.direct_refusals;
    b.test_gate = [&shared] { shared.gate.arrive_and_wait(); };
    jobs.push_back(std::move(job));
  }

  {
    JoinAll join{shared, jobs};
    for (int i = 0; i < n; ++i) {
      try {
        jobs[i]->thread = std::thread(run_job, std::ref(*jobs[i]), std::ref(map), dir, std::ref(shared), i);
      } catch (const std::system_error& error) {
        std::fprintf(bench.err, "Cannot start job %d: %s\n", i + 1, error.what());
        // Those never started will not come to the gate.
        for (int rest = i; rest < n; ++rest) shared.gate.arrive_and_drop();
        suite::end_program(1);
      }
    }
    // The break question and the signals are answered here, while the jobs run.
    std::unique_lock lock(shared.mutex);
    while (shared.done < n) {
      shared.changed.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      safe_point(bench);
      lock.lock();
    }
  }

  if (int failed = shared.first_failed.load(); failed >= 0) {
    Job& job = *jobs[static_cast<std::size_t>(failed)];
    // The first failure is the reason; the others it ended say only that they were stopped.
    job.tell_failure(failed, bench.con, bench.err);
    bench.stop_reason = job.bench->stop_reason;
    suite::end_program(job.status);
  }

  std::vector<const SequenceReport*> sequences;
  for (auto& job : jobs) sequences.push_back(&job->bench->report.sequences.back());
  SequenceReport sequence;
  sequence.entry = dir;
  sequence.start = start;
  sequence.cache_mode = sequences.front()->cache_mode;
  // A file system that refused direct transfers to a job's file refuses them to the others
  // too: told once, and the later sequences run buffered from the start, as without jobs.
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (sequences[j]->cache_mode == "direct" || sequences[j]->cache_mode == sequence.cache_mode) continue;
    sequence.cache_mode = sequences[j]->cache_mode;
  }
  if (bench.direct_on[dir] && sequence.cache_mode != "direct") {
    bench.direct_on[dir] = false;
    for (auto& job : jobs) {
      const std::string said = job->con.all();
      const std::size_t at = said.find("Direct transfers refused on ");
      if (at == std::string::npos) continue;
      std::string told = said.substr(at, said.find('\n', at) - at);
      told += '\n';
      both(bench, told);
      break;
    }
  }
  sequence.jobs = n;
  std::size_t tests = sequences.front()->tests.size();
  for (const SequenceReport* s : sequences) tests = std::min(tests, s->tests.size());
  std::uint64_t total_us = 0;
  for (std::size_t t = 0; t < tests; ++t) {
    std::vector<const TestFigures*> each;
    for (const SequenceReport* s : sequences) each.push_back(&s->tests[t]);
    TestFigures all = together(each);
    print_test(bench, all, t == 0);
    total_us += all.elapsed_us;
    sequence.tests.push_back(std::move(all));
  }
  for (const SequenceReport* s : sequences)
    for (std::size_t c = 0; c < sequence.row.size(); ++c) sequence.row[c] = std::max(sequence.row[c], s->row[c]);

  char text[64];
  if (total_us < 1000000)
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(total_us) / 1000.0);
  else
    std::snprintf(text, sizeof text, "%.3f secs", static_cast<double>(total_us) / 1000000.0);
  std::snprintf(line, sizeof line, "\nTotal Elapsed Time: %s\n\n\n", text);
  both(bench, line);

  Stamp end = bench.system.now_stamp();
  write_spread_row(bench, end, dir, sequence.row);
  sequence.end = end;
  sequence.total_us = total_us;
  sequence.total_secs = static_cast<double>(total_us) / 1000000.0;
  bench.report.sequences.push_back(std::move(sequence));
  flush_outputs(bench);
  return 1;
}

}  // namespace mimetra
