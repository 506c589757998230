// The syntax that an API server demands of names, label keys and values and
// port names, with its own words for each refusal. The published OpenAPI
// schemas carry none of these rules: the server checks them in its own code.
const label = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
const dns1123Label = new RegExp(`^${label}$`);
const dns1123Subdomain = new RegExp(`^${label}(\\.${label})*$`);
const qualifiedName = /^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$/;
const labelValue = /^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$/;

function tooLong(value, most) {
  return value.length > most ? [`must be no more than ${most} characters`] : [];
}

export function dns1123LabelProblems(value) {
  const problems = tooLong(value, 63);
  if (!dns1123Label.test(value)) {
    problems.push(
      "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and " +
        "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is " +
        `'${label}')`,
    );
  }
  return problems;
}

export function dns1123SubdomainProblems(value) {
  const problems = tooLong(value, 253);
  if (!dns1123Subdomain.test(value)) {
    problems.push(
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must " +
        "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is " +
        `'${label}(\\.${label})*')`,
    );
  }
  return problems;
}

// A label or annotation key: an optional DNS subdomain prefix and a slash,
// then a name of at most 63 characters.
export function qualifiedNameProblems(value) {
  const parts = value.split("/");
  if (parts.length > 2) {
    return [
      "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an " +
        "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is " +
        "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix and '/' " +
        "(e.g. 'example.com/MyName')",
    ];
  }
  const name = parts.at(-1);
  const problems = [];
  if (parts.length === 2) {
    if (parts[0].length === 0) {
      problems.push("prefix part must be non-empty");
    } else {
      problems.push(...dns1123SubdomainProblems(parts[0]).map((problem) => `prefix part ${problem}`));
    }
  }
  if (name.length === 0) {
    problems.push("name part must be non-empty");
  } else {
    problems.push(...tooLong(name, 63).map((problem) => `name part ${problem}`));
    if (!qualifiedName.test(name)) {
      problems.push(
        "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an " +
          "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is " +
          "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')",
      );
    }
  }
  return problems;
}

export function labelValueProblems(value) {
  const problems = tooLong(value, 63);
  if (!labelValue.test(value)) {
    problems.push(
      "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must " +
        "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used " +
        "for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')",
    );
  }
  return problems;
}

// A port's name, as a service name of the IANA registry (RFC 6335).
export function portNameProblems(value) {
  const problems = tooLong(value, 15);
  if (!/^[-a-z0-9]*$/.test(value)) {
    problems.push("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
  }
  if (!/[a-z]/.test(value)) {
    problems.push("must contain at least one letter (a-z)");
  }
  if (value.includes("--")) {
    problems.push("must not contain consecutive hyphens");
  }
  if (value.startsWith("-") || value.endsWith("-")) {
    problems.push("must not begin or end with a hyphen");
  }
  return problems;
}
