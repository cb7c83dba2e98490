#!/usr/bin/env python3
"""Writes licenses/ into the laid-out Windows folder: every licence text of what the folder holds
and NOTICE.txt, which names each component, its exact version, its licence and where its source is.

Run by scripts/windows-build after the folder is laid out, so the notice follows what was built:
the libraries' Debian versions come from the prefix's stamps, the Debian packages' from dpkg, the
bridge's npm packages from the installed tree itself. A file in the folder that no component
claims, or a component that claims no file, fails the run, so the notice cannot go stale.

Usage: windows_licenses.py --folder F --prefix P --version V --publisher N --cxx COMPILER
       --node-win DIR --node-linux DIR
"""
import argparse
import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

LICENCE_NAME = re.compile(r"^(licen[cs]e|copying|notice)", re.IGNORECASE)
COMMON_LICENSES = Path("/usr/share/common-licenses")
# The licence texts that Debian's copyright files name but leave in /usr/share/common-licenses.
COMMON_TEXTS = ("Apache-2.0", "GPL-2", "GPL-3", "LGPL-2.1", "LGPL-3")


@dataclass
class Component:
    name: str
    licence: str
    files: list  # patterns of the folder's files (relative, "/"), or empty
    source_package: str = ""  # built here from this Debian source package
    binary_package: str = ""  # taken from this installed Debian package
    binary_of: str = ""  # or from the Debian package that holds this file
    where: str = ""  # where it is when no file of the folder is its own
    note: str = ""


# googletest is built for the tests only; nothing of it is shipped.
COMPONENTS = [
    Component("Qt 5 (qtbase)", "LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only",
              ["Qt5*.dll", "platforms/*.dll", "styles/*.dll", "imageformats/*.dll"],
              source_package="qtbase-opensource-src",
              note="With its bundled zlib, libpng, libjpeg, FreeType, HarfBuzz, PCRE2 and smaller "
                   "parts; debian-copyright names the licence of every file."),
    Component("Qt 5 translations (Russian texts of Qt's dialogs)",
              "LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only", ["translations/*.qm"],
              binary_package="qttranslations5-l10n"),
    Component("OpenSSL", "Apache-2.0", ["libcrypto-*.dll", "libssl-*.dll"],
              source_package="openssl"),
    Component("libcurl", "curl", ["libcurl*.dll"], source_package="curl"),
    Component("ICU (common library and its empty data stub)", "Unicode-DFS-2016",
              ["icuuc*.dll", "icudt*.dll"], source_package="icu"),
    Component("libzip", "BSD-3-Clause", ["libzip*.dll"], source_package="libzip"),
    Component("zlib", "Zlib", ["zlib1.dll"], binary_package="libz-mingw-w64"),
    Component("libqrencode", "LGPL-2.1-or-later", ["libqrencode*.dll"],
              source_package="qrencode"),
    Component("Expat", "MIT", ["libexpat*.dll"], source_package="expat"),
    Component("libxlsxwriter", "BSD-2-Clause", ["libxlsxwriter*.dll"],
              source_package="libxlsxwriter",
              note="With its bundled minizip (Zlib), tmpfileplus (MPL-2.0) and md5 (public "
                   "domain)."),
    Component("SQLite", "blessing (public domain)", [], source_package="sqlite3",
              where="linked into kavrel.exe"),
    Component("SQLiteCpp", "MIT", [], source_package="sqlitecpp", where="linked into kavrel.exe"),
    Component("JSON for Modern C++ (nlohmann-json)", "MIT", [], source_package="nlohmann-json3",
              where="linked into kavrel.exe"),
    Component("Boost (Asio, Beast, Program_options)", "BSL-1.0", [], source_package="boost1.81",
              where="linked into kavrel.exe"),
    Component("GCC runtime (libstdc++, libgcc)", "GPL-3.0-or-later WITH GCC-exception-3.1",
              ["libstdc++-6.dll", "libgcc_s_seh-1.dll"], binary_of="libstdc++-6.dll"),
    Component("MinGW-w64 winpthreads", "MIT", ["libwinpthread-1.dll"],
              binary_of="libwinpthread-1.dll"),
    Component("NSIS (the installer and its uninstall.exe)", "Zlib", [], binary_package="nsis",
              where="Kavrel-<version>-setup.exe and the uninstall.exe it writes"),
]

LGPL_NOTE = """\
Replacing the LGPL libraries: Qt's DLLs (Qt5Core.dll, Qt5Gui.dll, Qt5Widgets.dll and the plugins in
platforms\\, styles\\ and imageformats\\) and libqrencode.dll are separate files that kavrel.exe
loads from its own folder. To use a modified version, build it from the source named below with
MinGW-w64 for x86-64 (POSIX threads, the same major version of GCC) and put the DLL of the same
name in place of the shipped one."""


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def upstream_of(debian_version):
    version = debian_version.split(":", 1)[-1].rsplit("-", 1)[0]
    return re.sub(r"[+~](dfsg|ds|repack)\d*$", "", version)


def stamped_versions(prefix):
    versions = {}
    for stamp in (prefix / ".stamps").iterdir():
        name, version, _digest = stamp.name.split("_")
        versions[name] = version
    return versions


def shown(paths):
    """Paths as Windows writes them."""
    return ", ".join(path.replace("/", "\\") for path in paths)


def copy_tree(source, destination):
    shutil.copytree(source, destination, ignore=shutil.ignore_patterns(".version"),
                    dirs_exist_ok=True)


class Notice:
    def __init__(self, args):
        self.folder = Path(args.folder)
        self.prefix = Path(args.prefix)
        self.licenses = self.folder / "licenses"
        self.args = args
        self.lines = []
        self.claimed = set()

    def files_of(self, component):
        matched = []
        for pattern in component.files:
            hits = [path for path in self.shipped if fnmatch.fnmatchcase(path, pattern)]
            if not hits:
                sys.exit(f"windows_licenses: {component.name}: no file of the folder matches "
                         f"{pattern}")
            matched += hits
        self.claimed.update(matched)
        return matched

    def entry(self, name, version, licence, source, files, texts, note=""):
        self.lines += [name, f"  Version: {version}", f"  Licence: {licence}",
                       f"  Source:  {source}", f"  Files:   {files}", f"  Texts:   {texts}"]
        if note:
            self.lines.append(f"  Note:    {note}")
        self.lines.append("")

    def debian_binary(self, component):
        package = component.binary_package
        if component.binary_of:
            path = os.path.realpath(run(self.args.cxx, f"-print-file-name={component.binary_of}"))
            package = run("dpkg", "-S", path).split(":")[0]
        version, source, source_version = run(
            "dpkg-query", "-W", "-f=${Version}\t${source:Package}\t${source:Version}",
            package).split("\t")
        texts = self.licenses / package
        texts.mkdir(parents=True, exist_ok=True)
        shutil.copy(f"/usr/share/doc/{package}/copyright", texts / "debian-copyright")
        return (f"{upstream_of(version)} (Debian {version})",
                f"Debian source package {source} {source_version} (binary package {package})",
                f"licenses\\{package}\\")

    def debian_source(self, component):
        version = self.stamps.get(component.source_package)
        kept = self.prefix / "licenses" / component.source_package
        if not version or (kept / ".version").read_text().strip() != version:
            sys.exit(f"windows_licenses: no licence texts of {component.source_package} "
                     f"{version} in {kept}")
        copy_tree(kept, self.licenses / component.source_package)
        # Only a source unpacked with its Debian part leaves Debian's copyright file.
        patched = "" if (kept / "debian-copyright").is_file() else \
            ", its upstream tarball alone, without Debian's patches"
        return (f"{upstream_of(version)} (Debian {version})",
                f"Debian source package {component.source_package} {version} "
                f"(apt-get source {component.source_package}={version}){patched}",
                f"licenses\\{component.source_package}\\")

    def program(self):
        files = [path for path in self.shipped
                 if path == "kavrel.exe" or path.startswith("assets/")
                 or (path.startswith("whatsapp-bridge/") and "/node_modules/" not in path)]
        self.claimed.update(files)
        self.entry(f"Kavrel {self.args.version}", self.args.version,
                   f"the publisher's ({self.args.publisher})", "the Kavrel project",
                   shown(files), "-")

    def node(self):
        win = Path(self.args.node_win)
        package = json.loads((win / "package.json").read_text())
        texts = self.licenses / "node.js"
        texts.mkdir(parents=True, exist_ok=True)
        # The Windows package carries node.exe alone; the Linux one of the same release carries
        # the release's LICENSE, which covers both builds.
        for candidate in (win, Path(self.args.node_linux)):
            other = json.loads((candidate / "package.json").read_text())
            if other["version"] == package["version"] and (candidate / "LICENSE").is_file():
                shutil.copy(candidate / "LICENSE", texts / "LICENSE")
                break
        else:
            sys.exit(f"windows_licenses: no LICENSE of Node.js {package['version']}")
        self.entry("Node.js", package["version"],
                   f"{package.get('license', 'MIT')} (with the licences of its bundled parts, "
                   "in its LICENSE)",
                   f"npm package {package['name']}@{package['version']} (the official build)",
                   shown(self.files_of(Component("", "", ["node.exe"]))),
                   "licenses\\node.js\\")

    def npm_packages(self):
        modules = self.folder / "whatsapp-bridge" / "node_modules"
        manifests = sorted(path for path in modules.rglob("package.json")
                           if path.parent.parent.name == "node_modules"
                           or (path.parent.parent.parent.name == "node_modules"
                               and path.parent.parent.name.startswith("@")))
        self.lines += ["The WhatsApp bridge's npm packages (whatsapp-bridge\\node_modules\\, as "
                       "installed from its lock file)", ""]
        for manifest in manifests:
            package = json.loads(manifest.read_text())
            if "name" not in package or "version" not in package:
                continue
            licence = package.get("license") or package.get("licenses") or "not stated"
            if isinstance(licence, dict):
                licence = licence.get("type", "not stated")
            if isinstance(licence, list):
                licence = " OR ".join(item.get("type", "?") for item in licence)
            own = [path for path in manifest.parent.iterdir()
                   if path.is_file() and LICENCE_NAME.match(path.name)]
            texts = self.licenses / "npm" / f"{package['name']}@{package['version']}"
            for text in own:
                texts.mkdir(parents=True, exist_ok=True)
                shutil.copy(text, texts / text.name)
            where = f"licenses\\npm\\{package['name']}@{package['version']}\\".replace("/", "\\")
            self.lines.append(f"  {package['name']} {package['version']}: {licence}; npm package "
                              f"{package['name']}@{package['version']}; texts: "
                              f"{where if own else 'none in the package'}")
        self.claimed.update(path for path in self.shipped
                            if path.startswith("whatsapp-bridge/node_modules/"))
        self.lines.append("")

    def write(self):
        self.stamps = stamped_versions(self.prefix)
        shutil.rmtree(self.licenses, ignore_errors=True)
        self.licenses.mkdir()
        self.shipped = sorted(path.relative_to(self.folder).as_posix()
                              for path in self.folder.rglob("*") if path.is_file()
                              and not path.relative_to(self.folder).as_posix().startswith("licenses/"))
        self.lines += [f"Kavrel {self.args.version}: the components in this folder, their "
                       "licences and their sources", "",
                       "Every library whose source reads \"apt-get source\" was built for Windows "
                       "from that source package of Debian 12, with Debian's patches unless its",
                       "line says otherwise; the others are Debian's own builds. Each source is "
                       "that Debian package (or Debian's snapshot archive), or the npm package.",
                       "The texts of each licence are in the folder named under Texts.",
                       "Texts that Debian's copyright files refer to by name are in "
                       "licenses\\common-licenses\\.", "", LGPL_NOTE, ""]
        self.program()
        for component in COMPONENTS:
            if component.source_package:
                version, source, texts = self.debian_source(component)
            else:
                version, source, texts = self.debian_binary(component)
            files = shown(self.files_of(component)) if component.files else component.where
            self.entry(component.name, version, component.licence, source, files, texts,
                       component.note)
        self.node()
        self.npm_packages()
        unclaimed = sorted(set(self.shipped) - self.claimed)
        if unclaimed:
            sys.exit(f"windows_licenses: no component claims {', '.join(unclaimed)}")
        common = self.licenses / "common-licenses"
        common.mkdir()
        for name in COMMON_TEXTS:
            shutil.copy(COMMON_LICENSES / name, common / name)
        (self.licenses / "NOTICE.txt").write_bytes("\r\n".join(self.lines).encode("utf-8"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--folder", "--prefix", "--version", "--publisher", "--cxx", "--node-win",
                   "--node-linux"):
        parser.add_argument(option, required=True)
    Notice(parser.parse_args()).write()


if __name__ == "__main__":
    main()
