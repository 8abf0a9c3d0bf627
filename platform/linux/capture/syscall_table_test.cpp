// The i386 rows are written with the kernel's 32-bit numbers: held here against the
// system's own list of them, which cannot be included beside the 64-bit one.
#include <asm/unistd_32.h>

namespace {
struct I386Number {
  long nr;
  const char* name;
};
// Taken before any other header can bring in the 64-bit numbers under the same names.
constexpr I386Number kI386Numbers[] = {
    {__NR_open, "open"},         {__NR_openat, "openat"},       {__NR_openat2, "openat2"},
    {__NR_creat, "creat"},       {__NR_open_by_handle_at, "open_by_handle_at"},       {__NR_read, "read"},           {__NR_readv, "readv"},
    {__NR_pread64, "pread64"},   {__NR_preadv, "preadv"},       {__NR_preadv2, "preadv2"},
    {__NR_write, "write"},       {__NR_writev, "writev"},       {__NR_pwrite64, "pwrite64"},
    {__NR_pwritev, "pwritev"},   {__NR_pwritev2, "pwritev2"},   {__NR_lseek, "lseek"},
    {__NR__llseek, "_llseek"},   {__NR_copy_file_range, "copy_file_range"},
    {__NR_sendfile, "sendfile"}, {__NR_sendfile64, "sendfile64"}, {__NR_splice, "splice"},
    {__NR_close, "close"},       {__NR_close_range, "close_range"}, {__NR_unlink, "unlink"},
    {__NR_unlinkat, "unlinkat"}, {__NR_execve, "execve"},       {__NR_execveat, "execveat"},
    {__NR_fcntl, "fcntl"},       {__NR_fcntl64, "fcntl64"},     {__NR_flock, "flock"},
    {__NR_getdents64, "getdents64"}, {__NR_getdents, "getdents"}, {__NR_dup, "dup"},
    {__NR_dup2, "dup2"},
    {__NR_dup3, "dup3"},
};
constexpr long kI386Refused[] = {__NR_io_uring_setup, __NR_io_setup};
}  // namespace

#include <gtest/gtest.h>

#include <string_view>

#include "platform/linux/capture/syscall_table.h"

namespace platform::linux_capture {
namespace {

TEST(SyscallTable, I386RowsCarryTheKernelsNumbers) {
  for (const I386Number& c : kI386Numbers) {
    SCOPED_TRACE(c.name);
    const SyscallRow* row = find_syscall(Abi::i386, c.nr);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(std::string_view(c.name), row->name);
  }
  EXPECT_EQ(std::size(kI386Numbers), syscall_table(Abi::i386).size());
  for (long nr : kI386Refused) EXPECT_NE(nullptr, find_refused(Abi::i386, nr)) << nr;
}

}  // namespace
}  // namespace platform::linux_capture
