// The parser run in-process on a command table, its streams captured: the kit of the
// parser's own tests and of the tests of each program's table.
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/llist.h"
#include "common/parsecmd.h"
#include "tests/support/in_process.h"

namespace suite::parse_test {

using suite_test::CapturedRun;

/// The platform's rules on DOS, as the programs set them: the whole line upper-cased,
/// "/" the only switch character. Messages go to `out`, whichever stream capture() puts
/// there later.
inline void use_dos_rules(ParserState& state) {
  use_platform_rules(state, ValueCase::upper);
  state.messages = nullptr;
}

/// Runs `body` against `state` with its streams captured.
template <typename Body>
CapturedRun capture(ParserState& state, Body body) {
  const CapturedRun run = suite_test::run_captured([&](std::FILE* out, std::FILE* err) {
    state.out = out;
    state.err = err;
    body();
  });
  state.out = state.err = nullptr;
  return run;
}

/// The banner a program prints once a run, before its first message.
inline std::string banner(const char* name, const char* description) {
  std::string head = std::string(name) + " (V1.0):";
  head.resize(49, ' ');
  return head + " by Orvenna\n" + description + " \n\n";
}

/// A setting as the tests compare it: quoted, or "-" when not set.
inline std::string show(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

/// The texts of a list of fixed-size elements, each up to its first zero byte.
inline std::vector<std::string> texts_of(LLIST* list) {
  std::vector<std::string> texts;
  if (list == nullptr) return texts;
  for (void* p = llist_first(list); p != nullptr; p = llist_next(list))
    texts.emplace_back(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), list->data_size));
  return texts;
}

}  // namespace suite::parse_test
