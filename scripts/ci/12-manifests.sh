#!/usr/bin/env bash
# tier: core
# Manifest stage: checks the Kubernetes manifests offline, as an API server
# would take them (the strict schema; names, label keys and values, port
# names and restart policies as the server's own code checks them), and what
# this project asks of them (the tool runs under hestrovane-run --for). The
# validator must accept them, refuse each broken copy for its own reason and
# accept copies changed in ways the API allows; the DaemonSet loads only labelled nodes,
# restarts all of them at once and requests the CPU it uses; every container
# runs the image of the project's version, side-loaded.
#
# Usage: scripts/ci/12-manifests.sh [BUILD_DIR]   (the validator is one of the run's artefacts)
# needs: nodejs npm
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

source scripts/ci/lib/stage.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/project.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-manifests.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "note: node $(node --version), npm $(npm --version)"
# The validator and its locked dependencies, installed once for every stage
# that reads the manifests (lib/artefacts.sh).
manifests=$(artefact_validator) || fail "the manifests' validator"
validate() { (cd "$manifests" && timeout 60 node validate.mjs "$@"); }
# The values at JSON pointers $2... of manifest $1, as JSON, one a line.
field() {
  local manifest=$1
  shift
  validate --field "$manifests/$manifest" "$@"
}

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
  'job.yaml|s#command: \["/usr/bin/hestrovane-run"\]#command: ["/usr/bin/Hestrovane"]#|container load runs the tool but its command is not ["/usr/bin/hestrovane-run"]'
  'daemonset.yaml|s/"--for", "10m", //|container load runs /usr/bin/hestrovane-run without --for DURATION'
  'job.yaml|/^ *command:/d|container load has no command'
  'job.yaml|0,/name: hestrovane-load/s//name: Hestrovane_Load/|metadata.name: Invalid value: "Hestrovane_Load": a lowercase RFC 1123 subdomain must consist of'
  'daemonset.yaml|0,/name: hestrovane-load/s//name: hestrovane-load./|metadata.name: Invalid value: "hestrovane-load.": a lowercase RFC 1123 subdomain'
  'job.yaml|s/- name: load/- name: Load/|{pod}.containers[0].name: Invalid value: "Load": a lowercase RFC 1123 label must consist of'
  'job.yaml|s/^    app.kubernetes.io\/name:/    -app.kubernetes.io\/name:/|metadata.labels: Invalid value: "-app.kubernetes.io/name": prefix part a lowercase RFC 1123 subdomain'
  'daemonset.yaml|s/^        hestrovane.example.org\/load:/        hestrovane.example.org\/load.:/|{pod}.nodeSelector: Invalid value: "hestrovane.example.org/load.": name part must consist of'
  'job.yaml|s/^    app.kubernetes.io\/name: hestrovane$/    app.kubernetes.io\/name: hestrovane-/|metadata.labels: Invalid value: "hestrovane-": a valid label must be an empty string or consist of'
  'daemonset.yaml|s/^        app.kubernetes.io\/name: hestrovane$/        app.kubernetes.io\/name: hestrovane-hestrovane-hestrovane-hestrovane-hestrovane-hestrovane-x/|{template}.metadata.labels: Invalid value: "hestrovane-hestrovane-hestrovane-hestrovane-hestrovane-hestrovane-x": must be no more than 63 characters'
  'job.yaml|s/^          imagePullPolicy: Never$/&\n          ports: [{name: metrics--port, containerPort: 9100}]/|{pod}.containers[0].ports[0].name: Invalid value: "metrics--port": must not contain consecutive hyphens'
  'job.yaml|s/^          imagePullPolicy: Never$/&\n          ports: [{name: prometheus-metrics, containerPort: 9100}]/|ports[0].name: Invalid value: "prometheus-metrics": must be no more than 15 characters'
  'job.yaml|s/^          imagePullPolicy: Never$/&\n          ports: [{name: "9100", containerPort: 9100}]/|ports[0].name: Invalid value: "9100": must contain at least one letter (a-z)'
  'job.yaml|s/^          imagePullPolicy: Never$/&\n          ports: [{name: Metrics, containerPort: 9100}]/|ports[0].name: Invalid value: "Metrics": must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)'
  'job.yaml|s/^          imagePullPolicy: Never$/&\n          ports: [{name: -metrics, containerPort: 9100}]/|ports[0].name: Invalid value: "-metrics": must not begin or end with a hyphen'
  'daemonset.yaml|0,/^          imagePullPolicy: Never$/s//&\n          restartPolicy: Never/|{pod}.initContainers[0].restartPolicy: Unsupported value: "Never": supported values: "Always"'
  'daemonset.yaml|s/^          args: \["infinity"\]$/&\n          restartPolicy: Always/|{pod}.containers[0].restartPolicy: Forbidden: may not be set for non-init containers'
  'job.yaml|s/args: \[/args: [[/|Flow sequence'
  'job.yaml|s/restartPolicy: Never/restartPolicy: Always/|{pod}.restartPolicy: Unsupported value: "Always": supported values: "OnFailure", "Never"'
  'daemonset.yaml|s/terminationGracePeriodSeconds: 5/&\n      restartPolicy: Never/|{pod}.restartPolicy: Unsupported value: "Never": supported values: "Always"'
  'job.yaml|/^ *requests:/{n;s/cpu: "2"/cpu: 2100m/}|containers[0].resources.requests: Invalid value: "2100m": must be less than or equal to cpu limit of 2'
  'job.yaml|s/memory: 16Mi/memory: 129Mi/|containers[0].resources.requests: Invalid value: "129Mi": must be less than or equal to memory limit of 128Mi'
  'job.yaml|s/memory: 16Mi/memory: -16Mi/|resources.requests[memory]: Invalid value: "-16Mi": must be greater than or equal to 0'
  'job.yaml|s/backoffLimit: 0/backoffLimit: -1/|{workload}.backoffLimit: Invalid value: -1: must be greater than or equal to 0'
  'job.yaml|s/activeDeadlineSeconds: 900/activeDeadlineSeconds: -900/|{workload}.activeDeadlineSeconds: Invalid value: -900: must be greater than or equal to 0'
  'daemonset.yaml|s/maxUnavailable: 100%/maxUnavailable: -1/|maxUnavailable: Invalid value: -1: must be greater than or equal to 0'
  'daemonset.yaml|s/maxUnavailable: 100%/maxUnavailable: 0/|maxUnavailable: Invalid value: 0: may not be 0 when `maxSurge` is 0'
  'daemonset.yaml|/matchLabels:/{n;s/hestrovane$/hestrovane-other/}|{template}.metadata.labels: Invalid value: {"app.kubernetes.io/name":"hestrovane"}: `selector` does not match template `labels`'
  'job.yaml|s/^spec:/&\n  selector: {matchLabels: {app.kubernetes.io\/name: hestrovane}}/|{workload}.selector: Invalid value: {"matchLabels":{"app.kubernetes.io/name":"hestrovane"}}: `selector` not auto-generated'
  'job.yaml|/^ *image:/d|{pod}.containers[0].image: Required value'
  'daemonset.yaml|s/image: localhost.*/image: ""/|{pod}.initContainers[0].image: Required value'
  'job.yaml|s/^spec:/&\n  manualSelector: true\n  selector: {matchExpressions: [{key: app.kubernetes.io\/name, operator: In, values: [other]}]}/|`selector` does not match template `labels`'
  'daemonset.yaml|s/name: idle/name: load/|{pod}.containers[0].name: Duplicate value: "load"'
  'job.yaml|s/imagePullPolicy:/imagePulPolicy:/|unknown field "{pod}.containers[0].imagePulPolicy"'
  'daemonset.yaml|s/nodeSelector:/nodeSelecter:/|unknown field "{pod}.nodeSelecter"'
  'job.yaml|s/^  labels:/  label:/|unknown field "metadata.label"'
)
# Copy $3 of manifest $1 changed by sed expression $2, in $copy. The copies
# are validated together, which spares a start of node for each.
plant() {
  copy=$work/$3-$(basename "$1")
  sed "$2" "$manifests/$1" >"$copy"
  ! cmp -s "$manifests/$1" "$copy" || fail "planting '$2' in $1 changes nothing"
}
# The refusal of file $1 in the validator's errors $2: its line and those
# that continue it up to the next file's.
refusal_of() {
  awk -v head="invalid: $1: " 'index($0, "invalid: ") == 1 { inside = index($0, head) == 1 } inside' "$2"
}

# The path of manifest $1's pod, as the API server's messages begin it:
# the keys above its containers. A message's path names the pod as
# {pod}, its template as {template} and the workload's desired state as
# {workload} in the table above.
pod_path() {
  awk '/^ *[A-Za-z]+:/ {
    indent = match($0, /[^ ]/) - 1
    key = $1
    sub(/:.*/, "", key)
    while (depth > 0 && indents[depth] >= indent) depth--
    keys[++depth] = key
    indents[depth] = indent
    if (key == "containers") {
      path = keys[1]
      for (i = 2; i < depth; i++) path = path "." keys[i]
      print path
      exit
    }
  }' "$manifests/$1"
}

copies=()
for i in "${!plants[@]}"; do
  IFS='|' read -r manifest expression _ <<<"${plants[i]}"
  plant "$manifest" "$expression" "broken-$i"
  copies+=("$copy")
done
status=0
validate "${copies[@]}" >"$work/accepted" 2>"$work/refusals" || status=$?
[ "$status" -eq 1 ] || fail "the broken copies give status $status: $(cat "$work/refusals")"
[ ! -s "$work/accepted" ] || fail "broken copies validate: $(cat "$work/accepted")"
for i in "${!plants[@]}"; do
  IFS='|' read -r manifest expression expected <<<"${plants[i]}"
  pod=$(pod_path "$manifest")
  [ -n "$pod" ] || fail "$manifest holds no containers"
  expected=${expected//"{pod}"/$pod}
  expected=${expected//"{template}"/${pod%.*}}
  expected=${expected//"{workload}"/${pod%%.*}}
  refusal=$(refusal_of "${copies[i]}" "$work/refusals")
  [ -n "$refusal" ] || fail "$manifest broken by '$expression' is not refused"
  grep -qF -- "$expected" <<<"$refusal" ||
    fail "$manifest broken by '$expression' is refused for another reason: $refusal"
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
  'daemonset.yaml|0,/^          imagePullPolicy: Never$/s//&\n          restartPolicy: Always/'
  'job.yaml|s/^          imagePullPolicy: Never$/&\n          ports: [{name: metrics-9100, containerPort: 9100}]/'
  'job.yaml|s/^    app.kubernetes.io\/name: hestrovane$/&\n    example.org\/Empty_Value.1: ""/'
)
copies=()
for i in "${!allowed[@]}"; do
  IFS='|' read -r manifest expression <<<"${allowed[i]}"
  plant "$manifest" "$expression" "allowed-$i"
  copies+=("$copy")
done
validate "${copies[@]}" >/dev/null 2>"$work/refusals" ||
  fail "copies changed as the API allows are refused: $(cat "$work/refusals")"
pass "each of ${#allowed[@]} copies changed as the API allows validates"

# ---- what the manifests promise ----------------------------------------------------

# Only labelled nodes, and README labels them with the same label.
selector=$(field daemonset.yaml /spec/template/spec/nodeSelector)
[[ $selector =~ ^\{\"([^\"]+)\":\"([^\"]+)\"\}$ ]] || fail "the DaemonSet's nodeSelector is $selector, not one label"
label="${BASH_REMATCH[1]}=${BASH_REMATCH[2]}"
grep -qF "kubectl label node NODE $label" docs/fleet.md || fail "docs/fleet.md does not say 'kubectl label node NODE $label'"
pass "the DaemonSet loads only nodes labelled $label, as README labels them"

rollout=$(field daemonset.yaml /spec/updateStrategy/type /spec/updateStrategy/rollingUpdate/maxUnavailable | paste -sd/)
[ "$rollout" = '"RollingUpdate"/"100%"' ] || fail "the DaemonSet's rollout is $rollout, not every pod at once"
pass "the DaemonSet's rollout replaces the pods of all its nodes at once"

# The load requests all the CPU that its limit lets it use, and its memory
# request below the limit keeps the pod out of the Guaranteed class.
for pointer in daemonset.yaml:/spec/template/spec/initContainers/0 job.yaml:/spec/template/spec/containers/0; do
  manifest=${pointer%%:*} container=${pointer#*:}
  resources=$container/resources
  mapfile -t values < <(field "$manifest" "$container/name" "$resources/requests/cpu" "$resources/limits/cpu" \
    "$resources/requests/memory" "$resources/limits/memory")
  [ "${values[0]}" = '"load"' ] || fail "$manifest: $container is not the load"
  [ "${values[1]}" = "${values[2]}" ] || fail "$manifest: the load's CPU request ${values[1]} is not its limit ${values[2]}"
  [ "${values[3]}" != "${values[4]}" ] || fail "$manifest: the load's memory request equals its limit (a Guaranteed pod)"
done
pass "each load requests the CPU of its limit, its memory request below the limit"

# The image of the project's version, loaded into the node and never pulled.
version=$(project_setting version) || fail "the project's version"
for pointer in daemonset.yaml:/spec/template/spec/initContainers/0 daemonset.yaml:/spec/template/spec/containers/0 \
  job.yaml:/spec/template/spec/containers/0; do
  manifest=${pointer%%:*} container=${pointer#*:}
  mapfile -t values < <(field "$manifest" "$container/image" "$container/imagePullPolicy")
  [ "${values[0]}" = "\"localhost/hestrovane:$version\"" ] ||
    fail "$manifest: $container runs ${values[0]}, not localhost/hestrovane:$version"
  [ "${values[1]}" = '"Never"' ] || fail "$manifest: $container's imagePullPolicy is ${values[1]}"
done
pass "every container runs localhost/hestrovane:$version with imagePullPolicy Never"

echo "== manifest checks passed in $((SECONDS - started)) s"
