# shellcheck shell=bash
# The project's settings (its name, version, Debian package name and
# architecture, link mode, image name) as the configure of a build wrote
# them to project-settings.json. Sourced, not run.
#
#   project_setting KEY [BUILD_DIR]
#       prints the setting KEY of BUILD_DIR, by default of the release build
#       (scripts/ci/lib/artefacts.sh), which it configures the first time;
#       fails, naming the file, when the file or the key is missing.

project_setting() {
  local key=$1 build=${2-}
  if [ -z "$build" ]; then
    build=$(artefact_configure) || return 1
  fi
  timeout 30 python3 - "$build/project-settings.json" "$key" <<'PYTHON'
import json
import sys

path, key = sys.argv[1], sys.argv[2]
try:
    with open(path, encoding="utf-8") as file:
        value = json.load(file)[key]
except (OSError, ValueError, KeyError) as error:
    sys.exit(f"FAIL: no setting {key} in {path}: {error!r}")
print(value)
PYTHON
}
