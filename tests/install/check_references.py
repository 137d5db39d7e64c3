"""What a user reads after installing names only files they have: every path or file name
in the installed documentation (share/doc/quorel/, but Debian's copyright and changelog,
which are about the source), in the installed manual pages and in both programs' --help
must be a file or folder of the install, or a file the user or the program makes.

Usage: check_references.py PREFIX [LIST]
  PREFIX is where it is installed (`cmake --install --prefix PREFIX`, or /usr for the
  package); LIST a file of the installed paths, one a line (`dpkg -L quorel`), when the
  prefix holds other files too. Without LIST every file under PREFIX counts. The texts
  call the prefix /usr, as the package has it.
Prints one line per reference to a file that is not installed, and exits 1 if there is any.
"""

import gzip
import os
import re
import subprocess
import sys

# Files the program makes or the user gives, at run time: named by the texts, never
# installed.
MADE_AT_RUN_TIME = {"ports.conf", "quorel.conf", "QtProject.conf"}
# Bare file names (no folder) with these endings must be installed somewhere; other bare
# names (session.csv, quorel.exe in the Windows part of the guide) are examples or the
# other platform's.
INSTALLED_KIND = re.compile(r"^[A-Za-z][\w+-]*(\.[\w+-]+)*\.(md|hex|uir|1|elf|cpp|h|sh|cmake)$")
TOKEN = re.compile(r"[\w.~$%+/<>-]+")


def installed(prefix, listing):
    """Every file and folder of the install, relative to the prefix."""
    paths = set()
    if listing:
        with open(listing) as f:
            for line in f:
                line = line.strip()
                if line.startswith(prefix.rstrip("/") + "/"):
                    paths.add(os.path.relpath(line, prefix))
        return paths
    for folder, dirs, files in os.walk(prefix):
        for name in dirs + files:
            paths.add(os.path.relpath(os.path.join(folder, name), prefix))
    return paths


def roff_text(source):
    """A manual page's source as its reader sees the words: escapes and font changes out."""
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\%", "", source)
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\(dq", '"').replace("\\(pc", ".")
    return "\n".join(line for line in text.splitlines() if not line.startswith('.\\"'))


def texts(base, paths):
    """(where, text) of everything the check reads: the install's docs and manual pages
    (not those of other packages in the same prefix), and the --help texts."""
    for rel in sorted(paths):
        folder, name = os.path.split(rel)
        if folder == "share/doc/quorel" and name not in ("copyright", "changelog.gz", "changelog.Debian.gz"):
            with open(os.path.join(base, rel), encoding="utf-8", errors="replace") as f:
                yield rel, f.read()
        elif re.match(r"share/man/man\d$", folder) and name.endswith(".gz"):
            with gzip.open(os.path.join(base, rel), "rt", encoding="utf-8", errors="replace") as f:
                yield rel, roff_text(f.read())
    for program in ("quorel", "uno-sim"):
        out = subprocess.run([os.path.join(base, "bin", program), "--help"], capture_output=True,
                             env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")},
                             timeout=30).stdout.decode(errors="replace")
        yield "%s --help" % program, out


def unresolved(text, paths):
    """The references in text to files that are not among paths."""
    def present(rel):
        rel = rel.strip("/")
        return rel == "" or any(p == rel or p.endswith("/" + rel) for p in paths)

    missing = []
    for token in TOKEN.findall(text):
        token = token.rstrip(".,:;")
        if not token or "<" in token or ">" in token:
            continue  # a pattern such as /dev/ttyS<n-1>, not a file
        if token.startswith(("~", "$", "%", "//")) or "://" in token:
            continue  # the user's own files, a variable's, a web address
        name = os.path.basename(token.rstrip("/"))
        if name in MADE_AT_RUN_TIME:
            continue
        if token.startswith("/"):
            if token.startswith("/usr/") and not present(token[len("/usr/"):]):
                missing.append(token)
            continue  # /dev, /tmp ...: the system's
        rel = re.sub(r"^(\.\.?/)+", "", token)
        if "/" in rel:
            if (token.endswith("/") or re.search(r"\.\w+$", rel)) and not present(rel):
                missing.append(token)
        elif INSTALLED_KIND.match(name) and not any(os.path.basename(p) == name for p in paths):
            missing.append(token)
    return missing


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: check_references.py PREFIX [LIST]")
    base = sys.argv[1]
    paths = installed(base, sys.argv[2] if len(sys.argv) == 3 else None)
    bad = 0
    for folder in ("share/doc/quorel", "share/man/man1", "bin"):
        if not os.path.isdir(os.path.join(base, folder)):
            raise SystemExit("FAIL: %s has no %s: nothing installed there to check" % (base, folder))
    for where, text in texts(base, paths):
        for token in unresolved(text, paths):
            print("FAIL: %s names %s, which the install does not have" % (where, token), file=sys.stderr)
            bad += 1
    if bad:
        raise SystemExit(1)
    print("ok: every file the installed docs, manual pages and --help texts name is installed")


if __name__ == "__main__":
    main()
