#!/usr/bin/python3
"""What Windows shows of the shipped files, checked from their bytes.

  shipped_files.py program EXE VERSION LICENSE
      EXE, as shipped: its resources (x86_64-w64-mingw32-objdump -x) hold an icon, an icon
      group and version information, it has no debug sections, and its version information
      names the product, this VERSION, a description and LICENSE's copyright line.
  shipped_files.py icon ICO WHAT FILE
      every picture of ICO (the program's icon) is in FILE (an installer or uninstaller):
      so Windows shows Quorel's icon for it, not NSIS's stock one.

Each fault is one line on standard error, as the user would see it; exit status 1 then.
"""
import re
import struct
import subprocess
import sys

# Resource types, as objdump -x prints them (the top level of the .rsrc directory).
RT_ICON, RT_GROUP_ICON, RT_VERSION = 0x3, 0xE, 0x10


def utf16_strings(data):
    """The version strings of a file: {key: value} from its UTF-16 StringFileInfo."""
    found = {}
    for start in (0, 1):
        text = data[start : len(data) - (len(data) - start) % 2].decode("utf-16le", "replace")
        for key in ("ProductName", "ProductVersion", "FileVersion", "FileDescription", "LegalCopyright"):
            m = re.search(key + "\x00+([^\x00]+)\x00", text)
            if m and key not in found:
                found[key] = m.group(1)
    return found


def check_program(exe, version, license_path):
    faults = []
    try:
        dump = subprocess.run(
            ["x86_64-w64-mingw32-objdump", "-x", exe], check=True, capture_output=True, text=True
        ).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        return [f"{exe}: objdump cannot read it ({e})"]
    # The directory's first level: "010   Entry: ID: 0x000003, ..." (three spaces in).
    types = {int(t, 16) for t in re.findall(r"^[0-9a-f]{3}   Entry: ID: 0x([0-9a-f]+),", dump, re.M)}
    for rt, name, shown in (
        (RT_ICON, "icon", "a stock icon in place of Quorel's"),
        (RT_GROUP_ICON, "icon group", "a stock icon in place of Quorel's"),
        (RT_VERSION, "version information", "no version or description in its Properties"),
    ):
        if rt not in types:
            faults.append(f"{exe}: it has no {name} resource: Explorer shows {shown}")
    sections = re.findall(r"^\s*\d+ (\.\S+)\s+[0-9a-f]{8} ", dump, re.M)
    if not sections:
        faults.append(f"{exe}: objdump lists no sections")
    debug = [s for s in sections if s.startswith(".debug") or s.startswith(".zdebug")]
    if debug:
        faults.append(f"{exe}: it is shipped with its debug information ({', '.join(debug)})")

    with open(license_path, encoding="utf-8") as f:
        copyright_line = next((line.strip() for line in f if line.startswith("Copyright ")), None)
    with open(exe, "rb") as f:
        strings = utf16_strings(f.read())
    want = {
        "ProductName": "Quorel",
        "ProductVersion": version,
        "FileVersion": version,
        "LegalCopyright": copyright_line,
    }
    for key, value in want.items():
        if strings.get(key) != value:
            faults.append(f"{exe}: its Properties show {key} {strings.get(key)!r}, not {value!r}")
    if not strings.get("FileDescription"):
        faults.append(f"{exe}: its Properties show no file description")
    return faults


def check_icon(ico, what, path):
    with open(ico, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count == 0:
        return [f"{ico} is not an icon file"]
    with open(path, "rb") as f:
        target = f.read()
    missing = []
    for i in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        picture = data[offset : offset + size]
        if len(picture) != size or picture not in target:
            missing.append(f"{width or 256}x{height or 256}")
    if missing:
        return [f"{what}: Windows would not show Quorel's icon for it (not there at {', '.join(missing)})"]
    return []


def main(argv):
    if len(argv) == 5 and argv[1] == "program":
        faults = check_program(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "icon":
        faults = check_icon(argv[2], argv[3], argv[4])
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
