// Checks Kubernetes manifests offline against the Kubernetes API schema, and
// that every container of them runs under tini with a CPU limit.
//
//   node validate.mjs FILE...              validates every document of each file
//   node validate.mjs --command FILE NAME  prints the command and arguments of
//                                          container NAME, each ending in a NUL
//
// The schema check finds wrong types, missing required fields and values
// outside an enumeration; like the API server without strict field
// validation, it passes over a field it does not know.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { DaemonSet } from "kubernetes-models/apps/v1";
import { Job } from "kubernetes-models/batch/v1";

const models = new Map([
  ["batch/v1 Job", Job],
  ["apps/v1 DaemonSet", DaemonSet],
]);

function readDocuments(file) {
  const documents = parseAllDocuments(readFileSync(file, "utf8"));
  for (const document of documents) {
    if (document.errors.length > 0) {
      throw new Error(`${file}: ${document.errors.map((e) => e.message).join("; ")}`);
    }
  }
  return documents.map((document) => document.toJS()).filter((object) => object !== null);
}

function containersOf(object) {
  const pod = object.spec?.template?.spec ?? {};
  return [...(pod.initContainers ?? []), ...(pod.containers ?? [])];
}

// Rules of this project beyond the schema: the CPU limit is what the tool
// reads, and only an init that signals the whole process group ends every
// worker when the pod is deleted.
function projectProblems(object) {
  const problems = [];
  for (const container of containersOf(object)) {
    const where = `container ${container.name}`;
    if (container.resources?.limits?.cpu === undefined) {
      problems.push(`${where} has no resources.limits.cpu`);
    }
    const command = container.command ?? [];
    if (command[0] !== "/usr/bin/tini" || !command.includes("-g")) {
      problems.push(`${where} does not start with /usr/bin/tini -g`);
    }
  }
  if (containersOf(object).length === 0) {
    problems.push("no container");
  }
  return problems;
}

function validateObject(file, object) {
  const key = `${object.apiVersion} ${object.kind}`;
  const name = `${file}: ${object.kind}/${object.metadata?.name}`;
  const Model = models.get(key);
  if (Model === undefined) {
    throw new Error(`${name}: no schema for ${key}`);
  }
  try {
    new Model(object).validate();
  } catch (error) {
    throw new Error(`${name}: ${error.message}`);
  }
  const problems = projectProblems(object);
  if (problems.length > 0) {
    throw new Error(`${name}: ${problems.join("; ")}`);
  }
  console.log(`ok: ${name}`);
}

function printCommand(file, containerName) {
  for (const object of readDocuments(file)) {
    const container = containersOf(object).find((c) => c.name === containerName);
    if (container !== undefined) {
      for (const word of [...(container.command ?? []), ...(container.args ?? [])]) {
        process.stdout.write(`${word}\0`);
      }
      return;
    }
  }
  throw new Error(`${file}: no container ${containerName}`);
}

function main(argv) {
  if (argv[0] === "--command" && argv.length === 3) {
    printCommand(argv[1], argv[2]);
    return;
  }
  if (argv.length === 0 || argv[0].startsWith("-")) {
    throw new Error("usage: validate.mjs FILE... | --command FILE CONTAINER");
  }
  let failures = 0;
  for (const file of argv) {
    try {
      const objects = readDocuments(file);
      if (objects.length === 0) {
        throw new Error(`${file}: no document`);
      }
      objects.forEach((object) => validateObject(file, object));
    } catch (error) {
      console.error(`invalid: ${error.message}`);
      failures++;
    }
  }
  if (failures > 0) {
    process.exit(1);
  }
}

try {
  main(process.argv.slice(2));
} catch (error) {
  console.error(error.message);
  process.exit(2);
}
