#!/usr/bin/env python3
"""Holds a trace of MIMETRA's /REPLAY (strace -f -y -o TRACE) against the capture log it
replayed. The log is read here on its own, with the replay's rules as the README writes
them, not with MIMETRA's code:

- an open (3Ch, 5Ah create; 3Dh, 6Ch open) on an SFT entry names a file; names under /dev,
  /proc and /sys, empty names, DOS devices and relative names that climb out are left out,
  with every call on their entry; an open on an entry still holding a replayed file closes
  that file first;
- a create of a file that is there empties it (O_TRUNC); an open or create of a file that
  is not there makes it (O_CREAT|O_EXCL); a file first met by an open or a delete is made
  beforehand;
- read, write, seek (lseek), close and lock (fcntl F_SETLK) run on the entry's file; a close
  of an entry with no file is left out;
- a delete (unlinkat) names its file; a find first opens its folder (O_DIRECTORY), whose
  descriptor the next find first closes; an exec runs nothing.

Compared: per call kind the counts in the timed run (between the console's "Replaying" and
"Replay done" lines), and per file the bytes read and written. Prints a table; exits 1 when
anything differs.

usage: replay_fidelity.py LOG TRACE
"""
import collections
import re
import sys

CREATE, CREATE_UNIQUE, OPEN, EXT_OPEN = 0x3C, 0x5A, 0x3D, 0x6C
CLOSE, READ, WRITE, DELETE, LSEEK, EXEC = 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x4B
FIND_FIRST, FIND_NEXT, LOCK, STAMP = 0x4E, 0x4F, 0x5C, 0xFF


def records(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        length = data[at]
        body = data[at + 1:at + 1 + length]
        at += 1 + length
        if len(body) < length or length < 5:
            return
        yield body[4], body[5:]


def text(data):
    end = data.find(b"\0")
    return (data if end < 0 else data[:end]).decode("utf-8", "surrogateescape")


def mapped(name, folder=False):
    """The name under the replay folder ("" the folder itself), or None when the replay
    leaves it out."""
    if not name:
        return None
    drive = len(name) >= 2 and name[1] == ":" and name[0].isalpha()
    absolute = drive or name[0] in "/\\"
    dos = drive or "/" not in name
    parts, top = ([name[0].upper()], 1) if drive else ([], 0)
    rest = name[2:] if drive else name
    for part in re.split(r"[/\\]" if dos else "/", rest):
        if part in ("", "."):
            continue
        if part == "..":
            if len(parts) > top:
                parts.pop()
            elif not absolute:
                return None
            continue
        parts.append(part)
    if not parts:
        return "" if folder else None
    if not drive and absolute and parts[0] in ("dev", "proc", "sys"):
        return None
    if dos and re.fullmatch(r"(CON|NUL|PRN|AUX|CLOCK\$|(LPT|COM)[1-9])(\..*)?", parts[-1].upper()):
        return None
    return "/".join(parts)


def expected(log):
    calls = collections.Counter()
    read_bytes, written = collections.Counter(), collections.Counter()
    entry = {}
    exists, seen = set(), set()
    for code, data in records(log):
        if code in (CREATE, CREATE_UNIQUE, OPEN, EXT_OPEN):
            sft = data[1]
            if sft >= 255:
                continue
            if entry.get(sft):
                calls["close"] += 1  # the earlier file, closed first
            name = mapped(text(data[2:]))
            entry[sft] = name
            if name is None:
                continue
            create = code in (CREATE, CREATE_UNIQUE)
            if not create and name not in seen:
                exists.add(name)  # made beforehand
            seen.add(name)
            calls["open O_CREAT" if name not in exists else ("open O_TRUNC" if create else "open")] += 1
            exists.add(name)
        elif code in (CLOSE, READ, WRITE, LSEEK, LOCK):
            name = entry.get(data[1]) if data[1] < 255 else None
            if name is None:
                if code == CLOSE:
                    entry.pop(data[1], None)
                continue
            if code == CLOSE:
                calls["close"] += 1
                entry[data[1]] = None
            elif code == LSEEK:
                calls["lseek"] += 1
            elif code == LOCK:
                calls["fcntl F_SETLK"] += 1
            else:
                size = data[2] | data[3] << 8
                calls["read" if code == READ else "write"] += 1
                (read_bytes if code == READ else written)[name] += size
        elif code == DELETE:
            name = mapped(text(data))
            if name is not None:
                if name not in seen:
                    exists.add(name)
                seen.add(name)
                exists.discard(name)
                calls["unlinkat"] += 1
        elif code == FIND_FIRST:
            if mapped(text(data), folder=True) is not None:
                if calls["open folder"]:
                    calls["close folder"] += 1
                calls["open folder"] += 1
        elif code == EXEC:
            pass
    return calls, read_bytes, written


LINE = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<([^>]*)>)?")
FD = re.compile(r"^-?\d+<([^>]*)>")


def traced(trace):
    calls = collections.Counter()
    read_bytes, written = collections.Counter(), collections.Counter()
    folders, stage, root = set(), 0, None
    for line in open(trace, errors="surrogateescape"):
        m = LINE.match(line)
        if not m:
            continue
        call, args, result, new_path = m.group(1), m.group(2), int(m.group(3)), m.group(4) or ""
        if call == "write" and args.startswith("1<"):
            if '"Replaying ' in args:
                stage = 1
            elif '"Replay done' in args:
                stage = 2
            continue
        if stage != 1:
            continue
        fd = FD.match(args)
        path = new_path if call == "openat" else (fd.group(1) if fd else "")
        path = path.removesuffix(" (deleted)")
        if root is None:
            hit = re.search(r"(.*/mimetra-replay-[0-9A-F]{8})", path)
            root = hit.group(1) if hit else None
        where = path[len(root) + 1:] if root and path.startswith(root + "/") else path
        if call == "openat":
            if "O_DIRECTORY" in args:
                folders.add(path)
                calls["open folder"] += 1
            elif "O_CREAT" in args:
                calls["open O_CREAT"] += 1
            elif "O_TRUNC" in args:
                calls["open O_TRUNC"] += 1
            else:
                calls["open"] += 1
        elif call == "close":
            calls["close folder" if path in folders else "close"] += 1
        elif call in ("read", "write"):
            calls[call] += 1
            (read_bytes if call == "read" else written)[where] += max(result, 0)
        elif call == "fcntl":
            if "F_SETLK" in args:
                calls["fcntl F_SETLK"] += 1
        elif call in ("lseek", "unlinkat", "execve"):
            calls[call] += 1
    return calls, read_bytes, written


def main():
    log, trace = sys.argv[1], sys.argv[2]
    want_calls, want_read, want_written = expected(log)
    got_calls, got_read, got_written = traced(trace)
    bad = 0
    print(f"{'call':16} {'log':>10} {'traced':>10}")
    for kind in sorted(set(want_calls) | set(got_calls)):
        same = want_calls[kind] == got_calls[kind]
        bad += not same
        print(f"{kind:16} {want_calls[kind]:10} {got_calls[kind]:10}{'' if same else '   DIFFERS'}")
    for what, want, got in (("read", want_read, got_read), ("written", want_written, got_written)):
        files = set(want) | set(got)
        differ = sorted(f for f in files if want[f] != got[f])
        print(f"bytes {what}: {sum(want.values())} in the log, {sum(got.values())} traced, "
              f"{len(files) - len(differ)} of {len(files)} files the same")
        for f in differ[:10]:
            print(f"   {f}: {want[f]} in the log, {got[f]} traced")
        bad += len(differ)
    sys.exit(1 if bad else 0)


main()
