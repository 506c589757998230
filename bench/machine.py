"""The machine and the builds the benchmark runs on: packages, CMake builds,
link modes, and the descriptions that head the report."""

import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Debian packages the benchmark uses beside the build's own: the peers and the plot.
BENCH_PACKAGES = ("stress-ng", "stress", "python3-matplotlib")


def log(text):
    print(text, file=sys.stderr, flush=True)


def install_packages():
    """Installs the peers and matplotlib through the project's installer (root only)."""
    try:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), *BENCH_PACKAGES],
                       check=True, timeout=900, stdout=subprocess.DEVNULL)
    except (subprocess.SubprocessError, OSError) as error:
        log(f"note: installing {' '.join(BENCH_PACKAGES)} failed ({error}); "
            "missing peers are skipped and the plot may be left out")


def build(build_dir, extra=(), targets=("Hestrovane", "hestrovane_bench_probe")):
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DHESTROVANE_BENCH=ON"]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure.append("-DCMAKE_BUILD_TYPE=Release")
    subprocess.run(configure + list(extra), check=True, stdout=subprocess.DEVNULL, timeout=900)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(min(os.cpu_count() or 2, 4)),
                    "--target", *targets], check=True, stdout=subprocess.DEVNULL, timeout=1800)


def has_target(build_dir, target):
    out = subprocess.run(["cmake", "--build", build_dir, "--target", "help"],
                         capture_output=True, text=True, timeout=60)
    return re.search(rf"\b{re.escape(target)}\b", out.stdout) is not None


def find_program(build_dir, name):
    """The built program `name` anywhere below build_dir, or None."""
    for directory, _dirs, files in os.walk(build_dir):
        if name in files and os.access(os.path.join(directory, name), os.X_OK):
            return os.path.join(directory, name)
    return None


def cache_settings(build_dir):
    settings = {}
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if "=" in line and ":" in line.split("=", 1)[0] and not line.startswith(("//", "#")):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings[key.split(":")[0]] = value
    except OSError:
        pass
    return settings


def link_modes():
    """The link modes that cmake/Linking.cmake offers, and its default."""
    with open(os.path.join(ROOT, "cmake", "Linking.cmake")) as linking:
        text = linking.read()
    offered = re.search(r"set_property\(CACHE HESTROVANE_LINK PROPERTY STRINGS ([^)]*)\)", text)
    default = re.search(r'set\(HESTROVANE_LINK "([^"]+)" CACHE', text)
    modes = offered.group(1).split() if offered else []
    return modes, (default.group(1) if default else None)


def installed_size(build_dir):
    """Bytes that `cmake --install` puts in place for the build, or None."""
    with tempfile.TemporaryDirectory() as prefix:
        try:
            # The gzipped manual page and the copyright file are made by a
            # target of their own, which a build of the program alone skips.
            subprocess.run(["cmake", "--build", build_dir, "--target", "hestrovane_package_files"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=300)
            subprocess.run(["cmake", "--install", build_dir, "--strip", "--prefix", prefix],
                           check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        except (subprocess.SubprocessError, OSError):
            return None
        total = 0
        for directory, _dirs, files in os.walk(prefix):
            total += sum(os.lstat(os.path.join(directory, name)).st_size for name in files)
        return total or None


def version_of(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=10)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, subprocess.SubprocessError, IndexError):
        return "unknown"


def _first_line_starting(path, prefix):
    try:
        with open(path) as source:
            for line in source:
                if line.startswith(prefix):
                    return line.split(prefix[-1], 1)[1].strip()
    except OSError:
        pass
    return None


def machine_description():
    model = _first_line_starting("/proc/cpuinfo", "model name\t:") or "unknown CPU"
    memory = ""
    try:
        with open("/proc/meminfo") as meminfo:
            memory = f", {int(meminfo.readline().split()[1]) / 1048576:.0f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass
    distro = (_first_line_starting("/etc/os-release", "PRETTY_NAME=") or "").strip('"')
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            virt = ", virtual machine" if " hypervisor" in cpuinfo.read() else ""
    except OSError:
        virt = ""
    return f"{model}, {os.cpu_count()} CPUs{memory}{virt}; Linux {platform.release()}; {distro}"


def short_description(cpus):
    """"8 CPUs of a 15-CPU virtual machine (AMD EPYC), Linux 6.1": for the summary."""
    model = (_first_line_starting("/proc/cpuinfo", "model name\t:") or "unknown CPU").split()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            kind = "virtual machine" if " hypervisor" in cpuinfo.read() else "machine"
    except OSError:
        kind = "machine"
    total = os.cpu_count()
    used = f"{cpus} CPUs of a {total}-CPU {kind}" if cpus != total else f"a {total}-CPU {kind}"
    return f"{used} ({' '.join(model[:2])}), Linux {platform.release().split('-')[0]}"


def build_description(build_dir):
    settings = cache_settings(build_dir)
    compiler = version_of([settings.get("CMAKE_CXX_COMPILER", "c++"), "--version"])
    return (f"build type {settings.get('CMAKE_BUILD_TYPE', 'unknown')}, "
            f"HESTROVANE_LINK={settings.get('HESTROVANE_LINK', 'unknown')}, {compiler}")


def _git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True,
                          timeout=30, check=True).stdout


def git_revision():
    """The commit checked out and the paths that differ from it (untracked ones
    included, ignored ones not); (None, None) outside a git checkout."""
    try:
        commit = _git("rev-parse", "HEAD").strip()
        changed = [line[3:] for line in _git("status", "--porcelain").splitlines()]
    except (OSError, subprocess.SubprocessError):
        return None, None
    return commit, changed


def have(program):
    return shutil.which(program) is not None
