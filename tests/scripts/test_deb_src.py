#!/usr/bin/python3
"""scripts/deb-src.py on sample apt sources: the files it writes, and the
Sources indexes that apt itself reads from them."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

here = os.path.dirname(os.path.abspath(__file__))
script = os.path.join(here, "..", "..", "scripts", "deb-src.py")

key_block = """\
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZQAAABYJKwYBBAHaRw8BAQdAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
 AAAAAAC0BXplc3Q+iJAEExYIADgWIQQAAAAAAAAAAAAAAAAAAAAAAAAAAAUCZQAA
 =AAAA
 -----END PGP PUBLIC KEY BLOCK-----"""

# name: (input files, files written or None for a refusal, Sources apt reads)
cases = {
    "one-line entries, with and without options": (
        {"sources.list": """\
            deb http://a.example/debian bookworm main contrib non-free-firmware
            deb [signed-by=/usr/share/keyrings/a.gpg] http://a.example/debian bookworm-updates main
            deb [ arch=amd64,i386 signed-by=/etc/apt/keyrings/b.asc ] https://b.example/apt stable main
            deb [trusted=yes] file:/srv/archive ./
            """},
        {"deb-src.list": """\
            deb-src http://a.example/debian bookworm main contrib non-free-firmware
            deb-src [signed-by=/usr/share/keyrings/a.gpg] http://a.example/debian bookworm-updates main
            deb-src [ arch=amd64,i386 signed-by=/etc/apt/keyrings/b.asc ] https://b.example/apt stable main
            deb-src [trusted=yes] file:/srv/archive ./
            """},
        ["http://a.example/debian/ bookworm contrib",
         "http://a.example/debian/ bookworm main",
         "http://a.example/debian/ bookworm non-free-firmware",
         "http://a.example/debian/ bookworm-updates main",
         "https://b.example/apt/ stable main",
         "file:/srv/archive/ ./"]),
    "comments, CD-ROMs and entries of source packages already there": (
        {"sources.list": """\
            # deb http://commented.example/debian bookworm main

            deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD]/ bookworm contrib main
            deb http://a.example/debian/ bookworm main # the main archive
            deb-src http://a.example/debian bookworm main
            deb-src http://a.example/debian bookworm-backports main
            deb http://a.example/debian bookworm-backports main
            rpm http://c.example/repo stable main
            """},
        {"deb-src.list": """\
            deb-src http://a.example/debian/ bookworm main
            deb-src http://a.example/debian bookworm-backports main
            """},
        ["http://a.example/debian/ bookworm main",
         "http://a.example/debian/ bookworm-backports main"]),
    "deb822 with several types, URIs and suites": (
        {"sources.list.d/debian.sources": """\
            Types: deb deb-src
            # the snapshot it was made from
            URIs: http://a.example/debian
             http://mirror.example/debian
            Suites: bookworm bookworm-updates
            Components: main contrib
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

            Types: deb
            URIs: http://a.example/debian-security
            Suites: bookworm-security
            Components: main
            Enabled: yes
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
            """},
        {"deb-src.sources": """\
            Types: deb-src
            URIs: http://a.example/debian http://mirror.example/debian
            Suites: bookworm bookworm-updates
            Components: main contrib
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

            Types: deb-src
            URIs: http://a.example/debian-security
            Suites: bookworm-security
            Components: main
            Enabled: yes
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
            """},
        ["http://a.example/debian/ bookworm contrib",
         "http://a.example/debian/ bookworm main",
         "http://a.example/debian/ bookworm-updates contrib",
         "http://a.example/debian/ bookworm-updates main",
         "http://mirror.example/debian/ bookworm contrib",
         "http://mirror.example/debian/ bookworm main",
         "http://mirror.example/debian/ bookworm-updates contrib",
         "http://mirror.example/debian/ bookworm-updates main",
         "http://a.example/debian-security/ bookworm-security main"]),
    "deb822 with an embedded key, a disabled stanza and a CD-ROM": (
        {"sources.list.d/vendor.sources": """\
            Types: deb
            URIs: https://vendor.example/apt
            Suites: stable
            Components: main
            Architectures: amd64
            """ + textwrap.indent(key_block, " " * 12).lstrip() + """

            Types: deb
            URIs: http://off.example/debian
            Suites: bookworm
            Components: main
            Enabled: no

            Types: deb
            URIs: cdrom:[Debian12]/ http://a.example/debian
            Suites: bookworm
            Components: main

            Types: deb-src
            URIs: cdrom:[Debian12]/
            Suites: bookworm
            Components: main
            """},
        {"deb-src.sources": """\
            Types: deb-src
            URIs: https://vendor.example/apt
            Suites: stable
            Components: main
            Architectures: amd64
            """ + textwrap.indent(key_block, " " * 12).lstrip() + """

            Types: deb-src
            URIs: http://a.example/debian
            Suites: bookworm
            Components: main
            """},
        ["https://vendor.example/apt/ stable main",
         "http://a.example/debian/ bookworm main"]),
    "both forms, apt's file names and order, an archive named twice": (
        {"sources.list": "deb http://a.example/debian bookworm main\n",
         "sources.list.d/b.list": "deb http://b.example/apt stable main\n",
         "sources.list.d/a.sources": """\
            Types: deb
            URIs: http://a.example/debian/
            Suites: bookworm
            Components: main

            Types: deb
            URIs: http://a.example/debian
            Suites: bookworm
            Components: main contrib
            """,
         "sources.list.d/c.list.disabled": "deb http://c.example/apt stable main\n",
         "sources.list.d/d.sources.save": "Types: deb\nURIs: http://d.example/apt\nSuites: stable\n",
         "sources.list.d/e f.list": "deb http://e.example/apt stable main\n"},
        {"deb-src.list": """\
            deb-src http://a.example/debian bookworm main
            deb-src http://b.example/apt stable main
            """,
         "deb-src.sources": """\
            Types: deb-src
            URIs: http://a.example/debian
            Suites: bookworm
            Components: main contrib
            """},
        ["http://a.example/debian/ bookworm main",
         "http://a.example/debian/ bookworm contrib",
         "http://b.example/apt/ stable main"]),
    "no entry at all": (
        {"sources.list": "# deb http://a.example/debian bookworm main\n",
         "sources.list.d/x.sources": "Types: deb\nURIs: http://a.example/debian\nSuites: bookworm\n"
                                     "Components: main\nEnabled: no\n"},
        None, []),
}


def apt_sources(parts, work):
    """The Sources indexes apt would fetch for the folder, read by apt."""
    lists = os.path.join(work, "lists")
    os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
    result = subprocess.run(
        ["apt-get", "-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + parts,
         "-o", "Dir::State::Lists=" + lists, "indextargets", "--no-release-info",
         "--format", "$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)"],
        capture_output=True, text=True)
    # A warning (an archive named twice, as apt's own lists may) is no refusal.
    if result.returncode != 0 or "E:" in result.stderr:
        raise AssertionError("apt refused the entries:\n" + result.stderr)
    # An exact path has no component.
    return sorted(line.split(" ", 1)[1].replace(" $(COMPONENT)", "") for line in result.stdout.splitlines())


class deb_src_entries(unittest.TestCase):
    def test_table(self):
        for name, (inputs, expected, indexes) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                etc = os.path.join(work, "etc")
                os.makedirs(os.path.join(etc, "sources.list.d"))
                for path, text in inputs.items():
                    with open(os.path.join(etc, path), "w") as f:
                        f.write(textwrap.dedent(text))
                out = os.path.join(work, "out")
                # A file of an earlier run that this run does not write goes.
                os.makedirs(out)
                for stale in ("deb-src.list", "deb-src.sources"):
                    with open(os.path.join(out, stale), "w") as f:
                        f.write("deb-src http://stale.example/debian bookworm main\n")
                result = subprocess.run(
                    ["/usr/bin/python3", script, out, os.path.join(etc, "sources.list"),
                     os.path.join(etc, "sources.list.d")], capture_output=True, text=True)
                if expected is None:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("no deb or deb-src entry", result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                written = {}
                for file in sorted(os.listdir(out)):
                    with open(os.path.join(out, file)) as f:
                        written[file] = f.read()
                self.assertEqual(written, {k: textwrap.dedent(v) for k, v in expected.items()})
                self.assertEqual(apt_sources(out, work), sorted(indexes))


if __name__ == "__main__":
    unittest.main(verbosity=2)
