// Kubernetes resource quantities ("100m", "2", "1.5", "16Mi", "1e3") as exact
// fractions, so that a request can be compared with its limit without
// rounding. The schema has already refused a quantity of another form.
const binary = { Ki: 10, Mi: 20, Gi: 30, Ti: 40, Pi: 50, Ei: 60 };
const decimal = { n: -9, u: -6, m: -3, "": 0, k: 3, M: 6, G: 9, T: 12, P: 15, E: 18 };
const form = /^([+-]?)(\d*)(?:\.(\d*))?(?:([KMGTPE]i|[numkMGTPE])|[eE]([+-]?\d+))?$/;

// The quantity as { numerator, denominator } of BigInts, or undefined when
// it is not a quantity of the API's form.
export function parseQuantity(text) {
  const match = form.exec(String(text));
  if (match === null || (match[2] === "" && (match[3] ?? "") === "")) {
    return undefined;
  }
  const [, sign, whole, fraction = "", suffix = "", exponent] = match;
  let numerator = BigInt(`${sign}${whole}${fraction}` || "0");
  let denominator = 10n ** BigInt(fraction.length);
  const power = exponent !== undefined ? Number(exponent) : decimal[suffix];
  if (suffix in binary) {
    numerator *= 2n ** BigInt(binary[suffix]);
  } else if (power >= 0) {
    numerator *= 10n ** BigInt(power);
  } else {
    denominator *= 10n ** BigInt(-power);
  }
  return { numerator, denominator };
}

// Negative, zero or positive as a < b, a = b or a > b.
export function compareQuantities(a, b) {
  const left = a.numerator * b.denominator;
  const right = b.numerator * a.denominator;
  return left < right ? -1 : left > right ? 1 : 0;
}

export function isNegative(quantity) {
  return quantity.numerator < 0n;
}
