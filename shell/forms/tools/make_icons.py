#!/usr/bin/env python3
"""Writes the 16x16 XPM icons of the slot tree and the data panel as C
headers (icons/<name>.xpm, array <name>_xpm). Standard library only.

Usage: make_icons.py [output directory]   (default: ../icons next to this file)
"""

import os
import sys

# Colour keys shared by all icons; "." is transparent.
COLOURS = {
    ".": "None",
    "k": "#202020",  # outline
    "g": "#808890",  # grey body
    "l": "#C8CDD2",  # light grey
    "w": "#FFFFFF",  # white
    "b": "#2860B0",  # blue
    "c": "#80B0E8",  # light blue
    "y": "#E0B020",  # gold
    "o": "#A07010",  # dark gold
    "r": "#C03030",  # red
    "e": "#30A050",  # green
    "p": "#F4E8C8",  # paper
}

ICONS = {
    # empty card reader
    "slot": [
        "................",
        "................",
        "................",
        "................",
        "....kkkkkkkk....",
        "...kllllllllk...",
        "..kllkkkkkkllk..",
        "..kglllllllllk..",
        "..kggggggggggk..",
        "..kggggggggggk..",
        "..kgggggggegek..",
        "..kggggggggggk..",
        "..kkkkkkkkkkkk..",
        "................",
        "................",
        "................",
    ],
    # card reader holding a token
    "incard": [
        "................",
        "......kkkk......",
        ".....kbbbbk.....",
        ".....kbccbk.....",
        ".....kbbbbk.....",
        ".....kbyybk.....",
        "....kkbbbbkk....",
        "...kllkbbkllk...",
        "..kllkkkkkkllk..",
        "..kglllllllllk..",
        "..kggggggggggk..",
        "..kgggggggegek..",
        "..kggggggggggk..",
        "..kkkkkkkkkkkk..",
        "................",
        "................",
    ],
    # certificate with a seal
    "cert": [
        "................",
        ".kkkkkkkkkkkkk..",
        ".kpppppppppppk..",
        ".kpbbbbbbbbbpk..",
        ".kpppppppppppk..",
        ".kpgggggggggpk..",
        ".kpppppppppppk..",
        ".kpgggggppppkk..",
        ".kppppppkyyk....",
        ".kpggggkyooyk...",
        ".kpppppkyooyk...",
        ".kkkkkkkkyykk...",
        "........krkrk...",
        "........kr.rk...",
        "........kk.kk...",
        "................",
    ],
    # group of objects sharing one CKA_ID: a key ring on a folder
    "data_rootdata": [
        "................",
        "................",
        ".kkkkk..........",
        "kyyyyyk.........",
        "kyyyyyykkkkkkkk.",
        "kyyyyyyyyyyyyyk.",
        "koooooooooooook.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyykkkyyyyyyk.",
        "kyyykwwwkyyyyyk.",
        "kyyykwyykyyyyyk.",
        "kyyyykkkyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kkkkkkkkkkkkkkk.",
        "................",
    ],
    # certificate object
    "data_cert": [
        "................",
        "..kkkkkkkkkk....",
        "..kppppppppkk...",
        "..kpbbbbbbpkpk..",
        "..kpppppppppkk..",
        "..kpgggggggppk..",
        "..kppppppppppk..",
        "..kpgggggggppk..",
        "..kppppppppppk..",
        "..kpggggkkkppk..",
        "..kpppppkyykpk..",
        "..kpppppkyykpk..",
        "..kkkkkkkrrkkk..",
        "........krrk....",
        "........kkkk....",
        "................",
    ],
    # public key: green key
    "data_pubkey": [
        "................",
        "................",
        "...kkkk.........",
        "..keeeek........",
        ".keekkeek.......",
        ".kekwwkek.......",
        ".kekwwkekkkkkkk.",
        ".keekkeeeeeeeeek",
        "..keeeekkkekkekk",
        "...kkkk..kek.kk.",
        ".........kk.....",
        "................",
        "................",
        "................",
        "................",
        "................",
    ],
    # private key: gold key with a red lock
    "data_prikey": [
        "................",
        "...kkkk.........",
        "..kyyyyk........",
        ".kyykkyyk.......",
        ".kykwwkyk.......",
        ".kykwwkykkkkkkk.",
        ".kyykkyyyyyyyyyk",
        "..kyyyykkkykkyk.",
        "...kkkk..kyk.k..",
        ".........kk.....",
        "........kkkkk...",
        ".......kk...kk..",
        "......krrrrrrrk.",
        "......krrrkrrrk.",
        "......krrrrrrrk.",
        "......kkkkkkkkk.",
    ],
}


def xpm_text(name, rows):
    assert len(rows) == 16 and all(len(r) == 16 for r in rows), name
    used = sorted(set("".join(rows)))
    lines = ["/* XPM */", "static const char* const %s_xpm[] = {" % name,
             '"16 16 %d 1",' % len(used)]
    for key in used:
        lines.append('"%s c %s",' % (key, COLOURS[key]))
    for i, row in enumerate(rows):
        lines.append('"%s"%s' % (row, "," if i < 15 else ""))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    for name, rows in ICONS.items():
        with open(os.path.join(out_dir, name + ".xpm"), "w") as f:
            f.write(xpm_text(name, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
