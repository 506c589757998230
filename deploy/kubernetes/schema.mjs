// The Kubernetes API schema of the kinds in this directory, checked strictly:
// wrong types, missing required fields and values outside an enumeration, as
// kubernetes-models' schema finds them, and every field the schema does not
// name, as an API server with strict field validation (kubectl's default)
// refuses it.
import { DaemonSet } from "kubernetes-models/apps/v1";
import { Job } from "kubernetes-models/batch/v1";

const models = new Map([
  ["batch/v1 Job", Job],
  ["apps/v1 DaemonSet", DaemonSet],
]);

export function knowsKind(object) {
  return models.has(`${object.apiVersion} ${object.kind}`);
}

// The compiled validator of a model looks up every property that its schema
// names, and every key of a map, on the object it checks, and nothing else.
// Watching those look-ups through a proxy therefore tells the fields that the
// schema knows from those it does not, from the one schema in use.
function watch(value, lookedUp, proxies) {
  if (value === null || typeof value !== "object") {
    return value;
  }
  if (!proxies.has(value)) {
    lookedUp.set(value, new Set());
    proxies.set(
      value,
      new Proxy(value, {
        get(target, key, receiver) {
          if (typeof key === "string") {
            lookedUp.get(target).add(key);
          }
          return watch(Reflect.get(target, key, receiver), lookedUp, proxies);
        },
      }),
    );
  }
  return proxies.get(value);
}

// The fields below `value` that the validator never looked up, as paths in
// the API server's own notation (metadata.labels, containers[0].name).
function unknownFields(value, lookedUp, path) {
  if (value === null || typeof value !== "object") {
    return [];
  }
  if (Array.isArray(value)) {
    return value.flatMap((item, index) => unknownFields(item, lookedUp, `${path}[${index}]`));
  }
  return Object.entries(value).flatMap(([key, item]) => {
    const where = path === "" ? key : `${path}.${key}`;
    return lookedUp.get(value)?.has(key) ? unknownFields(item, lookedUp, where) : [where];
  });
}

export function schemaProblems(object) {
  const Model = models.get(`${object.apiVersion} ${object.kind}`);
  const lookedUp = new WeakMap();
  const problems = [];
  try {
    Model.prototype.validate.call(watch(object, lookedUp, new WeakMap()));
  } catch (error) {
    problems.push(error.message);
  }
  for (const field of unknownFields(object, lookedUp, "")) {
    problems.push(`unknown field "${field}"`);
  }
  return problems;
}
