// Checks Kubernetes manifests offline, refusing what an API server would
// refuse (the strict schema and the server's own rules), and this project's
// rules for its containers.
//
//   node validate.mjs FILE...              validates every document of each file
//   node validate.mjs --command FILE NAME  prints the command and arguments of
//                                          container NAME, each ending in a NUL
//   node validate.mjs --field FILE POINTER...
//                                          prints, as JSON, the value at each
//                                          JSON pointer (RFC 6901) of the first
//                                          document, one a line
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { apiProblems } from "./api-rules.mjs";
import { containersOf, projectProblems } from "./project-rules.mjs";
import { knowsKind, schemaProblems } from "./schema.mjs";

function readDocuments(file) {
  const documents = parseAllDocuments(readFileSync(file, "utf8"));
  for (const document of documents) {
    if (document.errors.length > 0) {
      throw new Error(`${file}: ${document.errors.map((e) => e.message).join("; ")}`);
    }
  }
  return documents.map((document) => document.toJS()).filter((object) => object !== null);
}

function validateObject(file, object) {
  const key = `${object.apiVersion} ${object.kind}`;
  const name = `${file}: ${object.kind}/${object.metadata?.name}`;
  if (!knowsKind(object)) {
    throw new Error(`${name}: no schema for ${key}`);
  }
  // The server's rules read the fields that the schema vouches for.
  let problems = schemaProblems(object);
  if (problems.length === 0) {
    problems = [...apiProblems(object), ...projectProblems(object)];
  }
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

function printFields(file, pointers) {
  const [object] = readDocuments(file);
  for (const pointer of pointers) {
    let value = object;
    for (const token of pointer.split("/").slice(1)) {
      const key = token.replaceAll("~1", "/").replaceAll("~0", "~");
      if (value === null || typeof value !== "object" || !Object.hasOwn(value, key)) {
        throw new Error(`${file}: no ${pointer}`);
      }
      value = value[key];
    }
    console.log(JSON.stringify(value));
  }
}

function main(argv) {
  if (argv[0] === "--command" && argv.length === 3) {
    printCommand(argv[1], argv[2]);
    return;
  }
  if (argv[0] === "--field" && argv.length >= 3 && argv.slice(2).every((p) => p.startsWith("/"))) {
    printFields(argv[1], argv.slice(2));
    return;
  }
  if (argv.length === 0 || argv[0].startsWith("-")) {
    throw new Error("usage: validate.mjs FILE... | --command FILE CONTAINER | --field FILE /POINTER...");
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
