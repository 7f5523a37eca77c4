#!/usr/bin/env python3
"""Runs every shell command of the README and the guides against a build.

    scripts/doc_check.py BUILD_DIR [FILE.md ...]   (default: README.md doc/*.md)
    scripts/doc_check.py --self-test

Each document runs in a temporary folder of its own, its ```sh blocks in
order (a later block may use what an earlier one made), each block with
`bash -e -o pipefail`. The folder holds links to the top-level entries of the
repository and `build` links to BUILD_DIR, so `./build/reviruv` and
`examples/clip.bmps` work as written; the build's programs (reviruv,
reviruv-play, reviruv-header, bmpgen) are first on PATH, and HOME is the
folder, so `~/.local` is a scratch prefix. A block fails the check when it
ends with a non-zero status or runs longer than its time limit.

Marks, HTML comments on the line before a block (a blank line may stand
between):

    <!-- not run: needs root -->   the next block is not run; the reason says
                                   why: it needs root, a device, a network, a
                                   terminal, or takes minutes.
    <!-- output -->                the next fenced block is what the sh block
                                   before it prints (standard output and error
                                   together); the check compares the two. A
                                   line `...` stands for any lines. Carriage
                                   returns are taken as a terminal shows them.
    <!-- setup: COMMANDS -->       commands run before the next block, not
                                   shown when the document is read.

Timings are never shown in a marked output block: they are not the same twice.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile

REASONS = ("root", "device", "network", "terminal", "minutes")
PROGRAMS = ("reviruv", "reviruv-play", "reviruv-header", "bmpgen")
BLOCK_SECONDS = 240

FENCE = re.compile(r"^(\s*)```\s*([A-Za-z0-9_+-]*)\s*$")
MARK = re.compile(r"^\s*<!--\s*(not run|output|setup)\s*(?::\s*(.*?))?\s*(-->)?\s*$")


class Block:
    def __init__(self, path, line, lang, text):
        self.path, self.line, self.lang, self.text = path, line, lang, text
        self.not_run = None  # the reason, when marked
        self.setup = None  # hidden commands run first
        self.expected = None  # the output block that follows, if marked


def parse(path, text):
    """The document's blocks, with their marks; raises ValueError on a bad mark."""
    lines = text.split("\n")
    blocks, pending, i = [], {}, 0
    while i < len(lines):
        if lines[i].lstrip().startswith("````"):  # an example of a document: shown, never run
            i += 1
            while i < len(lines) and not lines[i].lstrip().startswith("````"):
                i += 1
            if i == len(lines):
                raise ValueError(f"{path}: a ```` block without its end")
            i += 1
            pending = {}
            continue
        m = MARK.match(lines[i])
        if m:
            kind, arg = m.group(1), m.group(2) or ""
            if not m.group(3):  # a mark over several lines: up to the -->
                body = [arg]
                i += 1
                while i < len(lines) and "-->" not in lines[i]:
                    body.append(lines[i])
                    i += 1
                if i == len(lines):
                    raise ValueError(f"{path}:{i}: a mark without its -->")
                body.append(lines[i].split("-->")[0])
                arg = "\n".join(body).strip()
            if kind == "not run" and not any(r in arg for r in REASONS):
                raise ValueError(
                    f"{path}:{i + 1}: 'not run' needs a reason naming one of {', '.join(REASONS)}"
                )
            pending[kind] = arg
            i += 1
            continue
        f = FENCE.match(lines[i])
        if f:
            indent, lang, start = f.group(1), f.group(2), i + 1
            body = []
            i += 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i][len(indent) :] if lines[i].startswith(indent) else lines[i])
                i += 1
            if i == len(lines):
                raise ValueError(f"{path}:{start}: a fenced block without its end")
            block = Block(path, start, lang, "\n".join(body) + "\n")
            if "output" in pending:
                shell = blocks[-1] if blocks and blocks[-1].lang == "sh" else None
                if shell is None or shell.expected is not None:
                    raise ValueError(f"{path}:{start}: an output block must follow an sh block")
                if shell.not_run is not None:
                    raise ValueError(f"{path}:{start}: an output block after a block not run")
                shell.expected = block
            else:
                block.not_run = pending.get("not run")
                block.setup = pending.get("setup")
                if block.lang != "sh" and (block.not_run is not None or block.setup is not None):
                    raise ValueError(f"{path}:{start}: a 'not run' or 'setup' mark before a {block.lang or 'plain'} block")
                blocks.append(block)
            pending = {}
            i += 1
            continue
        if lines[i].strip():
            pending = {}  # a mark belongs to the block right after it
        i += 1
    return blocks


def as_shown(raw):
    """Output as a terminal shows it: each line's text after its last carriage return."""
    out = [line.rstrip("\r").split("\r")[-1].rstrip() for line in raw.split("\n")]
    while out and not out[-1]:
        out.pop()
    return out


def matches(expected, got):
    """Whether the lines match; `...` in expected stands for any lines."""
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and got[0] == expected[0] and matches(expected[1:], got[1:])


def prepare(folder, repo, build):
    for name in os.listdir(repo):
        if name.startswith(".") or name.startswith("build"):
            continue
        os.symlink(os.path.join(repo, name), os.path.join(folder, name))
    if build:
        os.symlink(build, os.path.join(folder, "build"))
        bindir = os.path.join(folder, ".bin")
        os.mkdir(bindir)
        for prog in PROGRAMS:
            for root, dirs, files in os.walk(build):
                dirs[:] = [d for d in dirs if d != "CMakeFiles"]
                if prog in files and os.access(os.path.join(root, prog), os.X_OK):
                    os.symlink(os.path.join(root, prog), os.path.join(bindir, prog))
                    break
        return bindir
    return None


def tree_state(repo):
    """What git sees changed or new in the repository (None outside a git tree)."""
    try:
        p = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=all"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return set(p.stdout.decode("utf-8", "replace").splitlines())


def run_document(path, repo, build, verbose=True):
    """Runs one document's blocks; returns the list of failures (texts)."""
    with open(path, encoding="utf-8") as f:
        try:
            blocks = parse(path, f.read())
        except ValueError as e:
            return [str(e)]
    failures = []
    before = tree_state(repo)
    cache = os.path.join(build, "CMakeCache.txt") if build else None
    cache_before = open(cache, "rb").read() if cache and os.path.exists(cache) else None
    with tempfile.TemporaryDirectory(prefix="reviruv-doc-") as folder:
        bindir = prepare(folder, repo, build)
        env = dict(os.environ, HOME=folder, LC_ALL="C.UTF-8")
        if bindir:
            env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
        for b in blocks:
            if b.lang != "sh":
                continue
            where = f"{os.path.relpath(path, repo)}:{b.line}"
            if b.not_run is not None:
                if verbose:
                    print(f"  {where}: not run ({b.not_run})")
                continue
            script = (b.setup + "\n" if b.setup else "") + b.text
            p = subprocess.Popen(
                ["bash", "-e", "-o", "pipefail", "-c", script],
                cwd=folder,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                start_new_session=True,  # a group of its own, ended whole on a timeout
            )
            try:
                raw, _ = p.communicate(timeout=BLOCK_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
                failures.append(f"{where}: still running after {BLOCK_SECONDS} s")
                continue
            out = raw.decode("utf-8", "replace")
            if p.returncode != 0:
                failures.append(f"{where}: status {p.returncode}\n{b.text}--- its output:\n{out}")
                continue
            if b.expected is not None:
                want, got = as_shown(b.expected.text), as_shown(out)
                if not matches(want, got):
                    failures.append(
                        f"{where}: the output differs from the one shown at line {b.expected.line}\n"
                        + "--- shown:\n" + "\n".join(want) + "\n--- printed:\n" + "\n".join(got)
                    )
                    continue
            if verbose:
                print(f"  {where}: ok" + (" (output compared)" if b.expected is not None else ""))
    # The folder links into the repository: a block must write into the folder, never through it.
    after = tree_state(repo)
    if before is not None and after != before:
        changed = sorted(after - before) + sorted("gone: " + s for s in before - after)
        failures.append(f"{os.path.relpath(path, repo)}: its blocks changed the repository:\n"
                        + "\n".join(changed[:20]))
    if cache_before is not None and (not os.path.exists(cache) or open(cache, "rb").read() != cache_before):
        failures.append(f"{os.path.relpath(path, repo)}: its blocks configured the build folder again "
                        "(mark such a block as not run)")
    return failures


def self_test():
    """The checker against small documents whose verdict is known."""
    cases = [
        ("a command and its output", True, "```sh\necho one; echo two >&2\n```\n<!-- output -->\n```\none\ntwo\n```\n"),
        ("a wrong output", False, "```sh\necho 41\n```\n\n<!-- output -->\n```\n42\n```\n"),
        ("a missing line", False, "```sh\necho a; echo b\n```\n<!-- output -->\n```\na\n```\n"),
        ("... for lines left out", True, "```sh\nseq 5\n```\n<!-- output -->\n```\n1\n...\n5\n```\n"),
        ("carriage returns as shown", True, "```sh\nprintf '1\\r2\\rdone\\n'\n```\n<!-- output -->\n```\ndone\n```\n"),
        ("a failing command", False, "```sh\ntrue\nfalse\ntrue\n```\n"),
        ("a failing pipe", False, "```sh\nfalse | cat\n```\n"),
        ("blocks share the folder", True, "```sh\necho x > f\n```\ntext\n```sh\ncmp f - <<< x\n```\n"),
        ("a block not run", True, "<!-- not run: needs root -->\n```sh\nfalse\n```\n"),
        ("not run without a reason", False, "<!-- not run: too dull -->\n```sh\ntrue\n```\n"),
        ("setup before a block", True, "<!-- setup: echo hi > g -->\n```sh\ntest -s g\n```\n"),
        ("a mark cut off by text", False, "<!-- not run: needs root -->\nSome text.\n```sh\nfalse\n```\n"),
        ("output after a block not run", False, "<!-- not run: minutes -->\n```sh\ntrue\n```\n<!-- output -->\n```\nx\n```\n"),
        ("a block left open", False, "```sh\ntrue\n"),
        ("other blocks are not run", True, "```c\nint main(void) { return 1; }\n```\n"),
        ("a block that writes into the repository", False, "```sh\necho x > scripts/new\n```\n"),
        ("a block that configures the build again", False, "```sh\necho x >> build/CMakeCache.txt\n```\n"),
        ("a document shown in a document", True, "````\n```sh\nfalse\n```\n````\n```sh\ntrue\n```\n"),
    ]
    bad = 0
    with tempfile.TemporaryDirectory(prefix="reviruv-doc-self-") as d:
        repo = os.path.join(d, "repo")
        os.makedirs(os.path.join(repo, "scripts"))
        subprocess.run(["git", "init", "-q", repo], check=True)
        build = os.path.join(d, "build")
        os.mkdir(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w", encoding="utf-8") as f:
            f.write("CMAKE_HOME_DIRECTORY:INTERNAL=" + repo + "\n")
        for name, ok, text in cases:
            doc = os.path.join(d, "case.md")
            with open(doc, "w", encoding="utf-8") as f:
                f.write(text)
            failures = run_document(doc, repo, build, verbose=False)
            if (not failures) != ok:
                bad += 1
                print(f"self-test: {name}: wanted {'a pass' if ok else 'a failure'}, got "
                      + ("; ".join(failures) if failures else "a pass"))
    print("self-test: " + ("all cases as wanted" if not bad else f"{bad} of {len(cases)} cases wrong"))
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__.strip().split("\n\n")[0], file=sys.stderr)
        return 2
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(argv[1])
    if not os.path.isdir(build):
        print(f"doc_check: no build folder {argv[1]}", file=sys.stderr)
        return 2
    docs = argv[2:] or [os.path.join(repo, "README.md")] + sorted(
        os.path.join(repo, "doc", n) for n in os.listdir(os.path.join(repo, "doc")) if n.endswith(".md")
    )
    failures = []
    for doc in docs:
        print(os.path.relpath(doc, repo))
        failures += run_document(doc, repo, build)
    for f in failures:
        print("FAILED " + f, file=sys.stderr)
    print(f"doc_check: {len(docs)} documents, " + ("every block as shown" if not failures else "failures above"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
