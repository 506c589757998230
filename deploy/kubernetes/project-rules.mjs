// Rules of this project for its manifests, beyond what an API server checks:
// the CPU limit is what the tool reads, and the tool runs only under
// hestrovane-run for a time, which ends every worker itself (at the time, or
// on the SIGTERM of a deletion) and whose exit code is the run's verdict.
const runner = "/usr/bin/hestrovane-run";
const tool = /(^|\/)Hestrovane$/;

export function containersOf(object) {
  const pod = object.spec?.template?.spec ?? {};
  return [...(pod.initContainers ?? []), ...(pod.containers ?? [])];
}

function checkLoad(problems, container, where) {
  const command = container.command ?? [];
  const args = container.args ?? [];
  if (command[0] !== runner || command.length !== 1) {
    problems.push(`${where} runs the tool but its command is not ["${runner}"]`);
    return;
  }
  const duration = args.indexOf("--for");
  if (duration < 0 || duration + 1 >= args.length) {
    problems.push(`${where} runs ${runner} without --for DURATION`);
  }
}

export function projectProblems(object) {
  const problems = [];
  for (const container of containersOf(object)) {
    const where = `container ${container.name}`;
    if (container.command === undefined) {
      // The image's own entry point would run until stopped.
      problems.push(`${where} has no command`);
    }
    const words = [...(container.command ?? []), ...(container.args ?? [])];
    if (words.some((word) => word === runner || tool.test(word))) {
      if (container.resources?.limits?.cpu === undefined) {
        problems.push(`${where} has no resources.limits.cpu`);
      }
      checkLoad(problems, container, where);
    }
  }
  if (containersOf(object).length === 0) {
    problems.push("no container");
  }
  return problems;
}
