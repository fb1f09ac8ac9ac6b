#!/usr/bin/python3
"""Writes the source-package entries of the machine's apt sources into a
folder of their own, for apt's Dir::Etc::SourceParts.

    deb-src.py OUT_FOLDER SOURCE...

Each SOURCE is a file or a folder (its *.list and *.sources files, in name
order, as apt reads them). Every enabled "deb" or "deb-src" entry becomes a
"deb-src" entry with the same URIs, suites, components and options
(Signed-By among them), in the form it was written in: one-line entries go
to OUT_FOLDER/deb-src.list, deb822 stanzas to OUT_FOLDER/deb-src.sources.
An entry whose archives an earlier one already covers is left out, and so
are CD-ROMs. Fails when no entry is left.
"""
import itertools
import os
import re
import sys

# apt reads only files whose names are made of these.
part_name = re.compile(r"^[A-Za-z0-9_.\-]+\.(list|sources)$")


def source_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if part_name.match(name) and os.path.isfile(full):
                    yield full
        elif os.path.isfile(path):
            yield path


def archives(uris, suites, components):
    uris = [u.rstrip("/") for u in uris]
    return set(itertools.product(uris, suites, components or [""]))


class Entries:
    def __init__(self):
        self.seen = set()
        self.one_line = []
        self.stanzas = []

    def is_new(self, covered):
        if not covered or covered <= self.seen:
            return False
        self.seen |= covered
        return True

    def read_one_line(self, text):
        for line in text.splitlines():
            line = line.split("#", 1)[0].strip()
            m = re.match(r"^(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)((?:\s+\S+)*)$", line)
            if not m:
                continue
            options, uri, suite = (m.group(2) or "").strip(), m.group(3), m.group(4)
            components = m.group(5).split()
            if uri.startswith("cdrom:"):
                continue
            if self.is_new(archives([uri], [suite], components)):
                self.one_line.append(" ".join(filter(None, ["deb-src", options, uri, suite] + components)))

    def read_deb822(self, text):
        stanza = []
        for line in text.splitlines() + [""]:
            if line.startswith("#"):
                continue
            if line.strip():
                if line[0] in " \t" and stanza:
                    stanza[-1][1].append(line)
                else:
                    stanza.append((line.partition(":")[0].strip().lower(), [line]))
            elif stanza:
                self.add_stanza(stanza)
                stanza = []

    def add_stanza(self, fields):
        def value(name):
            for key, lines in fields:
                if key == name:
                    return " ".join([lines[0].partition(":")[2]] + lines[1:]).split()
            return []

        enabled = value("enabled")
        if enabled and enabled[0].lower() in ("no", "false", "off", "0"):
            return
        if not {"deb", "deb-src"} & set(value("types")):
            return
        uris = [u for u in value("uris") if not u.startswith("cdrom:")]
        if not uris or not self.is_new(archives(uris, value("suites"), value("components"))):
            return
        out = []
        for key, lines in fields:
            if key == "types":
                out.append("Types: deb-src")
            elif key == "uris":
                out.append("URIs: " + " ".join(uris))
            else:
                out.extend(lines)
        self.stanzas.append("\n".join(out))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: deb-src.py OUT_FOLDER SOURCE...\n")
        return 2
    out, entries = argv[1], Entries()
    for path in source_files(argv[2:]):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if path.endswith(".sources"):
            entries.read_deb822(text)
        else:
            entries.read_one_line(text)
    if not entries.one_line and not entries.stanzas:
        sys.stderr.write("deb-src.py: no deb or deb-src entry in %s\n" % " ".join(argv[2:]))
        return 1
    os.makedirs(out, exist_ok=True)
    for name, items, sep in (("deb-src.list", entries.one_line, "\n"),
                             ("deb-src.sources", entries.stanzas, "\n\n")):
        path = os.path.join(out, name)
        if items:
            with open(path, "w", encoding="utf-8") as f:
                f.write(sep.join(items) + "\n")
        elif os.path.exists(path):
            os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
