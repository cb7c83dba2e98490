#!/usr/bin/env python3
"""Reads kavrel.exe's resources back from the PE file: the icon (the same pictures as the window's
icon file), the version information (product, file version, company, description) and the
manifest (per-monitor DPI awareness, Windows 10 and 11, common controls 6, asInvoker).

Usage: check_pe_resources.py <kavrel.exe> <app.ico> <version> <publisher>
Prints one verdict line; exits 1 with the first difference found.
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NAMESPACES = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}


def fail(text):
    print(text)
    sys.exit(1)


def resources(pe, kind):
    """{id: bytes} of one resource type, first language of each."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id != kind:
            continue
        for item in entry.directory.entries:
            data = item.directory.entries[0].data.struct
            found[item.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


def icon_images(ico):
    """The images of an .ico file, by (width, height, bits)."""
    count = struct.unpack_from("<HHH", ico)[2]
    images = {}
    for index in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico,
                                                                        6 + 16 * index)
        images[(width, height, bits)] = ico[offset:offset + size]
    return images


def check_icon(pe, ico_path):
    groups = resources(pe, RT_GROUP_ICON)
    if not groups:
        fail("no icon")
    group = groups[min(groups)]  # Explorer shows the first group
    icons = resources(pe, RT_ICON)
    count = struct.unpack_from("<HHH", group)[2]
    embedded = {}
    for index in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group,
                                                                      6 + 14 * index)
        embedded[(width, height, bits)] = icons[icon_id]
    if embedded != icon_images(open(ico_path, "rb").read()):
        fail("the icon's pictures differ from the window's icon file")
    return f"icon of {count} sizes"


def check_version(pe, version, publisher):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({key.decode(): value.decode() for key, value in
                                table.entries.items()})
    expected = {"ProductName": "Kavrel", "FileDescription": "Kavrel", "CompanyName": publisher,
                "FileVersion": version, "ProductVersion": version,
                "OriginalFilename": "kavrel.exe"}
    for key, value in expected.items():
        if strings.get(key) != value:
            fail(f"version information: {key} is {strings.get(key)!r}, not {value!r}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    parts = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
             fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
    wanted = [int(part) for part in version.split(".")] + [0] * (4 - len(version.split(".")))
    if parts != wanted:
        fail(f"version information: file version {parts}, not {wanted}")
    return f"version {version} of {publisher}"


def check_manifest(pe):
    manifests = resources(pe, RT_MANIFEST)
    if 1 not in manifests:
        fail("no application manifest (RT_MANIFEST 1)")
    root = ElementTree.fromstring(manifests[1])
    checks = {
        "per-monitor DPI awareness": (".//ws2016:dpiAwareness", "PerMonitor"),
        "per-monitor DPI awareness (before Windows 10 1607)": (".//ws2005:dpiAware", "true/pm"),
        "asInvoker": (".//v3:requestedExecutionLevel", None),
    }
    for what, (path, text) in checks.items():
        element = root.find(path, NAMESPACES)
        if element is None or (text is not None and (element.text or "").strip() != text):
            fail(f"manifest: no {what}")
    if root.find(".//v3:requestedExecutionLevel", NAMESPACES).get("level") != "asInvoker":
        fail("manifest: the execution level is not asInvoker")
    systems = {element.get("Id") for element in root.iterfind(".//compat:supportedOS",
                                                              NAMESPACES)}
    if WINDOWS_10_AND_11 not in systems:
        fail("manifest: Windows 10 and 11 are not among the supported systems")
    controls = [element for element in root.iterfind(".//v1:dependentAssembly/v1:assemblyIdentity",
                                                     NAMESPACES)
                if element.get("name") == "Microsoft.Windows.Common-Controls"]
    if not controls or controls[0].get("version") != "6.0.0.0":
        fail("manifest: no dependency on the common controls 6")
    return "manifest: PerMonitor DPI, Windows 10/11, common controls 6, asInvoker"


def main():
    exe, ico, version, publisher = sys.argv[1:5]
    pe = pefile.PE(exe)
    print(", ".join([check_icon(pe, ico), check_version(pe, version, publisher),
                     check_manifest(pe)]))


if __name__ == "__main__":
    main()
