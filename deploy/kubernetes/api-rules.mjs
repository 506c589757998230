// What an API server refuses in a Job or DaemonSet beyond its OpenAPI schema:
// names, label keys and values and port names of the wrong syntax, the
// restart policies the controller and the kubelet allow, a selector that
// matches the pod template, counts and quantities that may not be negative,
// requests above limits, containers without an image or with the same name.
// Each problem is worded as the API server words it, after the path of its
// field.
import {
  dns1123LabelProblems,
  dns1123SubdomainProblems,
  labelValueProblems,
  portNameProblems,
  qualifiedNameProblems,
} from "./names.mjs";
import { compareQuantities, isNegative, parseQuantity } from "./quantity.mjs";

// The field that holds an object's desired state, in a workload and in its
// pod template alike; it starts the path of every problem found there, so
// the lookups and the paths take its name from one object key.
const desiredField = Object.keys({ spec: {} })[0];

const maxInt32 = 2147483647;

function nonNegative(problems, value, path) {
  if (typeof value === "number" && value < 0) {
    problems.push(`${path}: Invalid value: ${value}: must be greater than or equal to 0`);
  }
}

function invalid(problems, path, value, found) {
  for (const problem of found) {
    problems.push(`${path}: Invalid value: ${JSON.stringify(value)}: ${problem}`);
  }
}

function checkLabels(problems, labels = {}, path) {
  for (const [key, value] of Object.entries(labels)) {
    invalid(problems, path, key, qualifiedNameProblems(key));
    invalid(problems, path, value, typeof value === "string" ? labelValueProblems(value) : []);
  }
}

// The object's own name (each kind here takes a DNS subdomain), its labels
// and its annotations' keys, which the server reads in lower case.
function checkMetadata(problems, metadata = {}, path, { named }) {
  if (named) {
    if (metadata.name === undefined && metadata.generateName === undefined) {
      problems.push(`${path}.name: Required value: name or generateName is required`);
    } else if (typeof metadata.name === "string") {
      invalid(problems, `${path}.name`, metadata.name, dns1123SubdomainProblems(metadata.name));
    }
  }
  checkLabels(problems, metadata.labels, `${path}.labels`);
  for (const key of Object.keys(metadata.annotations ?? {})) {
    invalid(problems, `${path}.annotations`, key, qualifiedNameProblems(key.toLowerCase()));
  }
}

function matchesExpression(labels, { key, operator, values = [] }) {
  const has = Object.hasOwn(labels, key);
  switch (operator) {
    case "In":
      return has && values.includes(labels[key]);
    case "NotIn":
      return !has || !values.includes(labels[key]);
    case "Exists":
      return has;
    case "DoesNotExist":
      return !has;
    default:
      return false;
  }
}

function selectorMatches(selector, labels) {
  return (
    Object.entries(selector.matchLabels ?? {}).every(([key, value]) => labels[key] === value) &&
    (selector.matchExpressions ?? []).every((expression) => matchesExpression(labels, expression))
  );
}

function isEmptySelector(selector) {
  return Object.keys(selector.matchLabels ?? {}).length === 0 && (selector.matchExpressions ?? []).length === 0;
}

function checkSelector(problems, desired, at) {
  const labels = desired.template?.metadata?.labels ?? {};
  checkLabels(problems, desired.selector?.matchLabels, `${at}.selector.matchLabels`);
  if (desired.selector !== undefined && !selectorMatches(desired.selector, labels)) {
    problems.push(
      `${at}.template.metadata.labels: Invalid value: ${JSON.stringify(labels)}: ` +
        "`selector` does not match template `labels`",
    );
  }
}

function checkResources(problems, resources = {}, path) {
  const requests = resources.requests ?? {};
  const limits = resources.limits ?? {};
  for (const [kind, values] of [["requests", requests], ["limits", limits]]) {
    for (const [name, text] of Object.entries(values)) {
      const quantity = parseQuantity(text);
      if (quantity === undefined) {
        problems.push(`${path}.${kind}[${name}]: Invalid value: "${text}": quantities must match the regular expression`);
      } else if (isNegative(quantity)) {
        problems.push(`${path}.${kind}[${name}]: Invalid value: "${text}": must be greater than or equal to 0`);
      }
    }
  }
  for (const [name, text] of Object.entries(requests)) {
    const request = parseQuantity(text);
    const limit = limits[name] === undefined ? undefined : parseQuantity(limits[name]);
    if (request !== undefined && limit !== undefined && compareQuantities(request, limit) > 0) {
      problems.push(
        `${path}.requests: Invalid value: "${text}": must be less than or equal to ${name} limit of ${limits[name]}`,
      );
    }
  }
}

// Only an init container may have a restart policy of its own, and only
// Always (which makes it a sidecar).
function checkContainerRestartPolicy(problems, policy, path, group) {
  if (policy === undefined) {
    return;
  }
  if (group !== "initContainers") {
    problems.push(`${path}: Forbidden: may not be set for non-init containers`);
  } else if (policy !== "Always") {
    problems.push(`${path}: Unsupported value: ${JSON.stringify(policy)}: supported values: "Always"`);
  }
}

function checkContainers(problems, pod, path) {
  const names = new Set();
  for (const group of ["initContainers", "containers"]) {
    (pod[group] ?? []).forEach((container, index) => {
      const where = `${path}.${group}[${index}]`;
      if (typeof container.image !== "string" || container.image.trim() === "") {
        problems.push(`${where}.image: Required value`);
      }
      if (typeof container.name === "string") {
        invalid(problems, `${where}.name`, container.name, dns1123LabelProblems(container.name));
      }
      (container.ports ?? []).forEach((port, portIndex) => {
        if (typeof port.name === "string") {
          invalid(problems, `${where}.ports[${portIndex}].name`, port.name, portNameProblems(port.name));
        }
      });
      checkContainerRestartPolicy(problems, container.restartPolicy, `${where}.restartPolicy`, group);
      if (names.has(container.name)) {
        problems.push(`${where}.name: Duplicate value: "${container.name}"`);
      }
      names.add(container.name);
      checkResources(problems, container.resources, `${where}.resources`);
    });
  }
}

function checkPod(problems, pod = {}, path, allowedRestartPolicies) {
  const restartPolicy = pod.restartPolicy ?? "Always";
  if (!allowedRestartPolicies.includes(restartPolicy)) {
    const supported = allowedRestartPolicies.map((policy) => `"${policy}"`).join(", ");
    problems.push(`${path}.restartPolicy: Unsupported value: "${restartPolicy}": supported values: ${supported}`);
  }
  const deadline = pod.activeDeadlineSeconds;
  if (typeof deadline === "number" && (deadline < 1 || deadline > maxInt32)) {
    problems.push(
      `${path}.activeDeadlineSeconds: Invalid value: ${deadline}: must be between 1 and ${maxInt32}, inclusive`,
    );
  }
  checkLabels(problems, pod.nodeSelector, `${path}.nodeSelector`);
  checkContainers(problems, pod, path);
}

function jobProblems(desired, at) {
  const problems = [];
  for (const count of ["parallelism", "completions", "activeDeadlineSeconds", "backoffLimit",
    "backoffLimitPerIndex", "maxFailedIndexes", "ttlSecondsAfterFinished"]) {
    nonNegative(problems, desired[count], `${at}.${count}`);
  }
  // Without manualSelector the API server makes the selector itself and
  // refuses one that it did not make.
  if (desired.selector !== undefined && desired.manualSelector !== true) {
    problems.push(`${at}.selector: Invalid value: ${JSON.stringify(desired.selector)}: \`selector\` not auto-generated`);
  }
  checkSelector(problems, desired, at);
  checkPod(problems, desired.template?.[desiredField], `${at}.template.${desiredField}`, ["OnFailure", "Never"]);
  return problems;
}

// maxUnavailable and maxSurge: a count, or a percentage up to 100 %.
function checkIntOrPercent(problems, value, path) {
  if (typeof value === "number") {
    nonNegative(problems, value, path);
    return value;
  }
  if (typeof value !== "string") {
    return undefined;
  }
  const match = /^(-?\d+)%$/.exec(value);
  if (match === null) {
    problems.push(`${path}: Invalid value: "${value}": a valid percent string must be a numeric string followed by an ending '%'`);
    return undefined;
  }
  const percent = Number(match[1]);
  nonNegative(problems, percent, path);
  if (percent > 100) {
    problems.push(`${path}: Invalid value: "${value}": must not be greater than 100%`);
  }
  return percent;
}

function daemonSetProblems(desired, at) {
  const problems = [];
  nonNegative(problems, desired.minReadySeconds, `${at}.minReadySeconds`);
  nonNegative(problems, desired.revisionHistoryLimit, `${at}.revisionHistoryLimit`);
  if (desired.selector !== undefined && isEmptySelector(desired.selector)) {
    problems.push(`${at}.selector: Invalid value: ${JSON.stringify(desired.selector)}: empty selector is invalid for daemonset`);
  }
  checkSelector(problems, desired, at);
  const strategy = desired.updateStrategy ?? {};
  if ((strategy.type ?? "RollingUpdate") === "RollingUpdate") {
    const path = `${at}.updateStrategy.rollingUpdate`;
    const rolling = strategy.rollingUpdate ?? {};
    const unavailable = checkIntOrPercent(problems, rolling.maxUnavailable ?? 1, `${path}.maxUnavailable`);
    const surge = checkIntOrPercent(problems, rolling.maxSurge ?? 0, `${path}.maxSurge`);
    if (unavailable === 0 && surge === 0) {
      problems.push(`${path}.maxUnavailable: Invalid value: 0: may not be 0 when \`maxSurge\` is 0`);
    }
  }
  checkPod(problems, desired.template?.[desiredField], `${at}.template.${desiredField}`, ["Always"]);
  return problems;
}

export function apiProblems(object) {
  const desired = object[desiredField] ?? {};
  const problems = [];
  checkMetadata(problems, object.metadata, "metadata", { named: true });
  checkMetadata(problems, desired.template?.metadata, `${desiredField}.template.metadata`, { named: false });
  const kindProblems = object.kind === "Job" ? jobProblems : daemonSetProblems;
  return [...problems, ...kindProblems(desired, desiredField)];
}
