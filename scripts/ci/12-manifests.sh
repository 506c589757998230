#!/usr/bin/env bash
# Manifest stage: checks the Kubernetes manifests offline, as an API server
# would take them, and what this project asks of them. The validator must
# accept them, refuse each broken copy for its own reason and accept copies
# changed in ways the API allows; the DaemonSet loads only labelled nodes,
# restarts all of them at once and requests the CPU it uses; every container
# runs the image of the project's version, side-loaded.
#
# Usage: scripts/ci/12-manifests.sh BUILD_DIR   (the validator is installed there)
# needs: nodejs npm
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# The validator and its locked dependencies in a directory of this stage, so
# that the source tree gets no node_modules.
build=$(realpath -m "${1:-build-manifests}")
manifests=$build/kubernetes
rm -rf "$manifests"
mkdir -p "$manifests"
cp deploy/kubernetes/*.mjs deploy/kubernetes/*.json deploy/kubernetes/*.yaml "$manifests/"
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-manifests.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "note: node $(node --version), npm $(npm --version)"
(cd "$manifests" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1) || {
  cat "$work/npm.log" >&2
  fail "npm ci in deploy/kubernetes"
}
validate() { (cd "$manifests" && timeout 60 node validate.mjs "$@"); }
field() { validate --field "$manifests/$1" "$2"; }

validate job.yaml daemonset.yaml || fail "the manifests do not validate"
pass "job.yaml and daemonset.yaml validate against the Kubernetes API's strict schema and rules"

# ---- broken copies ---------------------------------------------------------------

# Each fault, planted in a copy, must be refused with the words that name it:
# manifest|sed expression|words of the refusal. The backticks are the API
# server's own.
# shellcheck disable=SC2016
plants=(
  'job.yaml|s/backoffLimit: 0/backoffLimit: none/|backoffLimit must be integer'
  'job.yaml|s/restartPolicy: Never/restartPolicy: Sometimes/|restartPolicy must be equal to one of the allowed values'
  'job.yaml|s/^  template:/  templates:/|must have required property'
  'job.yaml|/^ *limits:/{n;d}|has no resources.limits.cpu'
  'job.yaml|s/"-g", //|does not start with /usr/bin/tini -g'
  'job.yaml|s/args: \[/args: [[/|Flow sequence'
  'job.yaml|s/restartPolicy: Never/restartPolicy: Always/|spec.template.spec.restartPolicy: Unsupported value: "Always": supported values: "OnFailure", "Never"'
  'daemonset.yaml|s/terminationGracePeriodSeconds: 5/&\n      restartPolicy: Never/|spec.template.spec.restartPolicy: Unsupported value: "Never": supported values: "Always"'
  'job.yaml|/^ *requests:/{n;s/cpu: "2"/cpu: 2100m/}|containers[0].resources.requests: Invalid value: "2100m": must be less than or equal to cpu limit of 2'
  'job.yaml|s/memory: 16Mi/memory: 129Mi/|containers[0].resources.requests: Invalid value: "129Mi": must be less than or equal to memory limit of 128Mi'
  'job.yaml|s/memory: 16Mi/memory: -16Mi/|resources.requests[memory]: Invalid value: "-16Mi": must be greater than or equal to 0'
  'job.yaml|s/backoffLimit: 0/backoffLimit: -1/|spec.backoffLimit: Invalid value: -1: must be greater than or equal to 0'
  'job.yaml|s/activeDeadlineSeconds: 900/activeDeadlineSeconds: -900/|spec.activeDeadlineSeconds: Invalid value: -900: must be greater than or equal to 0'
  'daemonset.yaml|s/maxUnavailable: 100%/maxUnavailable: -1/|maxUnavailable: Invalid value: -1: must be greater than or equal to 0'
  'daemonset.yaml|s/maxUnavailable: 100%/maxUnavailable: 0/|maxUnavailable: Invalid value: 0: may not be 0 when `maxSurge` is 0'
  'daemonset.yaml|/matchLabels:/{n;s/hestrovane$/hestrovane-other/}|spec.template.metadata.labels: Invalid value: {"app.kubernetes.io/name":"hestrovane"}: `selector` does not match template `labels`'
  'job.yaml|s/^spec:/&\n  selector: {matchLabels: {app.kubernetes.io\/name: hestrovane}}/|spec.selector: Invalid value: {"matchLabels":{"app.kubernetes.io/name":"hestrovane"}}: `selector` not auto-generated'
  'job.yaml|/^ *image:/d|spec.template.spec.containers[0].image: Required value'
  'daemonset.yaml|s/name: idle/name: load/|spec.template.spec.containers[0].name: Duplicate value: "load"'
  'job.yaml|s/imagePullPolicy:/imagePulPolicy:/|unknown field "spec.template.spec.containers[0].imagePulPolicy"'
  'daemonset.yaml|s/nodeSelector:/nodeSelecter:/|unknown field "spec.template.spec.nodeSelecter"'
  'job.yaml|s/^  labels:/  label:/|unknown field "metadata.label"'
)
# A copy of manifest $1 changed by sed expression $2, in $copy.
plant() {
  copy=$work/$(basename "$1")
  sed "$2" "$manifests/$1" >"$copy"
  ! cmp -s "$manifests/$1" "$copy" || fail "planting '$2' in $1 changes nothing"
}
for entry in "${plants[@]}"; do
  IFS='|' read -r manifest expression expected <<<"$entry"
  plant "$manifest" "$expression"
  status=0
  validate "$copy" >/dev/null 2>"$work/refusal" || status=$?
  [ "$status" -eq 1 ] || fail "$manifest broken by '$expression': status $status, $(cat "$work/refusal")"
  grep -qF -- "$expected" "$work/refusal" ||
    fail "$manifest broken by '$expression' is refused for another reason: $(cat "$work/refusal")"
done
pass "each of ${#plants[@]} broken copies of the manifests is refused, for its own fault"

# What the API takes must pass too, or the rules above are merely strict.
allowed=(
  'job.yaml|s/restartPolicy: Never/restartPolicy: OnFailure/'
  'job.yaml|/^ *requests:/{n;s/cpu: "2"/cpu: 1500m/}'
  'job.yaml|s/memory: 16Mi/memory: 0.125Gi/'
  'job.yaml|s/^spec:/&\n  manualSelector: true\n  selector: {matchExpressions: [{key: app.kubernetes.io\/name, operator: In, values: [hestrovane]}]}/'
  'daemonset.yaml|s/maxUnavailable: 100%/maxUnavailable: 1/'
  'daemonset.yaml|s/^        app.kubernetes.io\/name: hestrovane$/&\n        extra: label/'
)
for entry in "${allowed[@]}"; do
  IFS='|' read -r manifest expression <<<"$entry"
  plant "$manifest" "$expression"
  validate "$copy" >/dev/null 2>"$work/refusal" ||
    fail "$manifest changed by '$expression' is refused: $(cat "$work/refusal")"
done
pass "each of ${#allowed[@]} copies changed as the API allows validates"

# ---- what the manifests promise ----------------------------------------------------

# Only labelled nodes, and README labels them with the same label.
selector=$(field daemonset.yaml /spec/template/spec/nodeSelector)
[[ $selector =~ ^\{\"([^\"]+)\":\"([^\"]+)\"\}$ ]] || fail "the DaemonSet's nodeSelector is $selector, not one label"
label="${BASH_REMATCH[1]}=${BASH_REMATCH[2]}"
grep -qF "kubectl label node NODE $label" README.md || fail "README does not say 'kubectl label node NODE $label'"
pass "the DaemonSet loads only nodes labelled $label, as README labels them"

rollout=$(field daemonset.yaml /spec/updateStrategy/type)/$(field daemonset.yaml /spec/updateStrategy/rollingUpdate/maxUnavailable)
[ "$rollout" = '"RollingUpdate"/"100%"' ] || fail "the DaemonSet's rollout is $rollout, not every pod at once"
pass "the DaemonSet's rollout replaces the pods of all its nodes at once"

# The load requests all the CPU that its limit lets it use, and its memory
# request below the limit keeps the pod out of the Guaranteed class.
for pointer in daemonset.yaml:/spec/template/spec/initContainers/0 job.yaml:/spec/template/spec/containers/0; do
  manifest=${pointer%%:*} container=${pointer#*:}
  [ "$(field "$manifest" "$container/name")" = '"load"' ] || fail "$manifest: $container is not the load"
  [ "$(field "$manifest" "$container/resources/requests/cpu")" = "$(field "$manifest" "$container/resources/limits/cpu")" ] ||
    fail "$manifest: the load's CPU request is not its limit"
  [ "$(field "$manifest" "$container/resources/requests/memory")" != "$(field "$manifest" "$container/resources/limits/memory")" ] ||
    fail "$manifest: the load's memory request equals its limit (a Guaranteed pod)"
done
pass "each load requests the CPU of its limit, its memory request below the limit"

# The image of the project's version, loaded into the node and never pulled.
version=$(sed -n 's/^project(Hestrovane VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
for pointer in daemonset.yaml:/spec/template/spec/initContainers/0 daemonset.yaml:/spec/template/spec/containers/0 \
  job.yaml:/spec/template/spec/containers/0; do
  manifest=${pointer%%:*} container=${pointer#*:}
  [ "$(field "$manifest" "$container/image")" = "\"localhost/hestrovane:$version\"" ] ||
    fail "$manifest: $container runs $(field "$manifest" "$container/image"), not localhost/hestrovane:$version"
  [ "$(field "$manifest" "$container/imagePullPolicy")" = '"Never"' ] ||
    fail "$manifest: $container's imagePullPolicy is $(field "$manifest" "$container/imagePullPolicy")"
done
pass "every container runs localhost/hestrovane:$version with imagePullPolicy Never"

echo "== manifest checks passed in $((SECONDS - started)) s"
