// Rules of this project for its manifests, beyond what an API server checks:
// the CPU limit is what the tool reads, and only an init that signals the
// whole process group ends every worker when the pod is deleted.
export function containersOf(object) {
  const pod = object.spec?.template?.spec ?? {};
  return [...(pod.initContainers ?? []), ...(pod.containers ?? [])];
}

export function projectProblems(object) {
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
