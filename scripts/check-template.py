#!/usr/bin/env python3
"""Checks the stated facts of overlay/index.html: size, line feeds, characters, placeholders,
edition fences, comments and the inline script. Prints what it finds; exits 1 on a mismatch."""
import collections
import re
import sys
from pathlib import Path

EXPECTED_BYTES = 14608
EXPECTED_LINE_FEEDS = 207
EXPECTED_SCRIPT_BYTES = 541
ALLOWED_NON_ASCII = {"\u2014", "\u2026", "\u2699", "\u2715"}
PLACEHOLDERS = {
    "THEME": 1, "PRODUCT_NAME": 6, "BUILD_LABEL": 1, "VIEW_PLAY": 1, "VIEW_CALIBRATE": 1,
    "VIEW_TRAIN": 1, "CSP_NONCE": 1, "WS_TOKEN": 1, "DEFAULT_IDENTITY": 1, "EDITION": 1,
}
FENCE_BLOCKS = {"full": 4, "qel": 2}


def main() -> int:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent.parent / "overlay/index.html"
    data = path.read_bytes()
    text = data.decode("utf-8")
    problems = []

    def expect(name, got, want):
        mark = "ok " if got == want else "BAD"
        print(f"{mark} {name}: {got} (want {want})")
        if got != want:
            problems.append(name)

    expect("bytes", len(data), EXPECTED_BYTES)
    expect("line feeds", data.count(b"\n"), EXPECTED_LINE_FEEDS)
    expect("ends with a line feed", data.endswith(b"\n"), False)
    expect("tabs", data.count(b"\t"), 0)
    expect("carriage returns", data.count(b"\r"), 0)
    expect("non-ASCII set", sorted({c for c in text if ord(c) > 127}), sorted(ALLOWED_NON_ASCII))

    counts = collections.Counter(re.findall(r"%%([A-Z_]+)%%", text))
    expect("placeholders", dict(sorted(counts.items())), dict(sorted(PLACEHOLDERS.items())))

    comments = re.findall(r"<!--(.*?)-->", text, re.S)
    expect("comment opens vs closes", text.count("<!--"), text.count("-->"))
    expect("comments quoting a comment", sum("<!--" in c for c in comments), 0)
    expect("comments with a double hyphen", sum("--" in c for c in comments), 0)
    markers = [c for c in comments if re.fullmatch(r"/?edition:\w+", c)]
    expect("comments that mention a fence", sum("edition:" in c for c in comments), len(markers))
    open_edition = None
    blocks = collections.Counter()
    for m in markers:
        closing, edition = m.startswith("/"), m.split(":")[1]
        if closing:
            if open_edition != edition:
                problems.append(f"closing {edition} without its opening")
            open_edition = None
        else:
            if open_edition is not None:
                problems.append(f"{edition} opened inside {open_edition}")
            open_edition = edition
            blocks[edition] += 1
    expect("fence left open", open_edition, None)
    expect("fence blocks", dict(sorted(blocks.items())), dict(sorted(FENCE_BLOCKS.items())))

    scripts = re.findall(r"<script\b[^>]*>(.*?)</script>", text, re.S)
    inline = [s for s in scripts if s]
    expect("inline scripts", len(inline), 1)
    if inline:
        expect("inline script bytes", len(inline[0].encode("utf-8")), EXPECTED_SCRIPT_BYTES)

    longest = max(len(line.encode("utf-8")) for line in text.split("\n"))
    print(f"    longest line: {longest} bytes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
