// What an API server refuses in a Job or DaemonSet beyond its OpenAPI schema:
// the restart policy the controller allows, a selector that matches the pod
// template, counts and quantities that may not be negative, requests above
// limits, containers without an image or with the same name. Each problem is
// worded as the API server words it, after the path of its field.
import { compareQuantities, isNegative, parseQuantity } from "./quantity.mjs";

const maxInt32 = 2147483647;

function nonNegative(problems, value, path) {
  if (typeof value === "number" && value < 0) {
    problems.push(`${path}: Invalid value: ${value}: must be greater than or equal to 0`);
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

function checkSelector(problems, spec) {
  const labels = spec.template?.metadata?.labels ?? {};
  if (spec.selector !== undefined && !selectorMatches(spec.selector, labels)) {
    problems.push(
      `spec.template.metadata.labels: Invalid value: ${JSON.stringify(labels)}: ` +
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

function checkContainers(problems, pod, path) {
  const names = new Set();
  for (const group of ["initContainers", "containers"]) {
    (pod[group] ?? []).forEach((container, index) => {
      const where = `${path}.${group}[${index}]`;
      if (typeof container.image !== "string" || container.image.trim() === "") {
        problems.push(`${where}.image: Required value`);
      }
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
  checkContainers(problems, pod, path);
}

function jobProblems(spec) {
  const problems = [];
  for (const count of ["parallelism", "completions", "activeDeadlineSeconds", "backoffLimit",
    "backoffLimitPerIndex", "maxFailedIndexes", "ttlSecondsAfterFinished"]) {
    nonNegative(problems, spec[count], `spec.${count}`);
  }
  // Without manualSelector the API server makes the selector itself and
  // refuses one that it did not make.
  if (spec.selector !== undefined && spec.manualSelector !== true) {
    problems.push(`spec.selector: Invalid value: ${JSON.stringify(spec.selector)}: \`selector\` not auto-generated`);
  }
  checkSelector(problems, spec);
  checkPod(problems, spec.template?.spec, "spec.template.spec", ["OnFailure", "Never"]);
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

function daemonSetProblems(spec) {
  const problems = [];
  nonNegative(problems, spec.minReadySeconds, "spec.minReadySeconds");
  nonNegative(problems, spec.revisionHistoryLimit, "spec.revisionHistoryLimit");
  if (spec.selector !== undefined && isEmptySelector(spec.selector)) {
    problems.push(`spec.selector: Invalid value: ${JSON.stringify(spec.selector)}: empty selector is invalid for daemonset`);
  }
  checkSelector(problems, spec);
  const strategy = spec.updateStrategy ?? {};
  if ((strategy.type ?? "RollingUpdate") === "RollingUpdate") {
    const path = "spec.updateStrategy.rollingUpdate";
    const rolling = strategy.rollingUpdate ?? {};
    const unavailable = checkIntOrPercent(problems, rolling.maxUnavailable ?? 1, `${path}.maxUnavailable`);
    const surge = checkIntOrPercent(problems, rolling.maxSurge ?? 0, `${path}.maxSurge`);
    if (unavailable === 0 && surge === 0) {
      problems.push(`${path}.maxUnavailable: Invalid value: 0: may not be 0 when \`maxSurge\` is 0`);
    }
  }
  checkPod(problems, spec.template?.spec, "spec.template.spec", ["Always"]);
  return problems;
}

export function apiProblems(object) {
  const spec = object.spec ?? {};
  return object.kind === "Job" ? jobProblems(spec) : daemonSetProblems(spec);
}
