/*
 * Finds out what a drive is by asking the library twice: first as a disk service, then, only when
 * that call does not return 0, as a file service. A drive that neither call accepts is reported as
 * local. One DRIVE_INFO carries the name and buffers through both calls, and the branch that is
 * taken writes its text to both outputs and fills the returned report.
 */
#include "benchmark/drive_info.h"

#include <cstring>
#include <new>

#include "common/program_exit.h"
#include "common/shown_name.h"

namespace mimetra {

namespace {

/// A zero-filled buffer of `size` bytes, or nullptr when memory is exhausted.
std::unique_ptr<char[]> zeroed(std::size_t size) {
  // The nothrow form gives a null pointer on exhaustion, which the callers test; a throwing new
  // would bypass their message.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (buffer) std::memset(buffer.get(), 0, size);
  return buffer;
}

[[noreturn]] void allocation_failed(Bench& bench) {
  std::fprintf(message_stream(bench), "Failed to allocate memory in DRIVE_INFO\n");
  suite::end_program(1);
}

}  // namespace

DriveReport describe_drive(Bench& bench, const char* entry) {
  DriveReport report;
  report.entry = entry;
  DRIVE_INFO info;
  info.node_name = zeroed(NODE_NAME_SIZE);
  info.service_name = zeroed(SERVICE_NAME_SIZE);
  if (!info.node_name || !info.service_name) allocation_failed(bench);
  info.drive_name = bench.uselib.drive_text(entry);
  // The pointer taken next comes from this object, so it must stay a named local until the last
  // line is written.
  const suite::ShownName shown_drive(info.drive_name);
  const char* drive = shown_drive.c_str();
  report.drive = info.drive_name;

  if (bench.uselib.uselib_disk_service(info) == 0) {
    out_printf(bench, bench.fh_spreadlog, "\"%s   Disk service: \\\\%s\\%s\"\n", drive, info.node_name.get(),
               info.service_name.get());
    out_printf(bench, bench.fh_log, "%s   Disk service: \\\\%s\\%s\n", drive, info.node_name.get(),
               info.service_name.get());
    report.kind = "disk service";
    report.node = info.node_name.get();
    report.service = info.service_name.get();
    return report;
  }
  // Only the second query needs these two, so a disk service returns before they are allocated.
  info.service_suffix = zeroed(SERVICE_SUFFIX_SIZE);
  info.service_extra = zeroed(SERVICE_EXTRA_SIZE);
  if (!info.service_suffix || !info.service_extra) allocation_failed(bench);
  if (bench.uselib.uselib_file_service(info) == 0) {
    // The doubled percent prints one: node A, service B and suffix C give \\A\B%C.
    out_printf(bench, bench.fh_spreadlog, "\"%s   File service: \\\\%s\\%s%%%s\"\n", drive, info.node_name.get(),
               info.service_name.get(), info.service_suffix.get());
    out_printf(bench, bench.fh_log, "%s   File service: \\\\%s\\%s%%%s\n", drive, info.node_name.get(),
               info.service_name.get(), info.service_suffix.get());
    report.kind = "file service";
    report.node = info.node_name.get();
    report.service = info.service_name.get();
    report.suffix = info.service_suffix.get();
    return report;
  }
  out_printf(bench, bench.fh_spreadlog, "\"%s  Local drive\"\n", drive);
  out_printf(bench, bench.fh_log, "%s  Local drive\n", drive);
  // Node, service and suffix are left as the report was constructed.
  report.kind = "local";
  return report;
}

}  // namespace mimetra
