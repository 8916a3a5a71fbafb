// The bridge that resources/bridge.js builds, against its TypeScript declarations: every member of
// window.tessarinDesktop and of its sub-objects is declared, as a method or a value alike, and
// every declared member is in the bridge. A member is declared optional exactly when some build
// lacks it; a method takes no more arguments than its declaration names; `version` is the
// declared literal.
//
// Usage: node bridge-members.mjs TYPESCRIPT_DIR bridge.js tessarin-desktop.d.ts
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import vm from "node:vm";

const [typescriptDir, bridgeFile, declarationsFile] = process.argv.slice(2);
const ts = createRequire(import.meta.url)(path.resolve(typescriptDir));

// ---- The bridge, as a page of each kind of build sees it --------------------------------------
function bridgeWith(flags) {
  const window = { __tessarinIpc: { invoke: () => Promise.resolve(null) }, __qsShellFlags: flags };
  window.window = window;
  window.top = window;
  window.document = { addEventListener() {} };
  const context = vm.createContext(window);
  vm.runInContext(fs.readFileSync(bridgeFile, "utf8"), context, { filename: bridgeFile });
  if (!context.tessarinDesktop) throw new Error("bridge.js defined no tessarinDesktop");
  return context.tessarinDesktop;
}

// name -> { kind: "method", arity } | { kind: "value", value } | { kind: "object", members }
function membersOf(object) {
  const out = new Map();
  for (const name of Object.keys(object)) {
    const value = object[name];
    if (typeof value === "function") out.set(name, { kind: "method", arity: value.length });
    else if (value !== null && typeof value === "object") out.set(name, { kind: "object", members: membersOf(value) });
    else out.set(name, { kind: "value", value });
  }
  return out;
}

const builds = [
  { account: true, suite: true },
  { account: false, suite: false },
  { account: true, suite: false },
  undefined, // no flags at all
].map((flags) => membersOf(bridgeWith(flags)));
const everything = builds[0];
const inEveryBuild = (name) => builds.every((members) => members.has(name));

// ---- The declarations ---------------------------------------------------------------------------
const program = ts.createProgram([declarationsFile], { strict: true, noEmit: true, types: [], lib: ["lib.es2022.d.ts", "lib.dom.d.ts"] });
const problems = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, "\n"));
const checker = program.getTypeChecker();
const source = program.getSourceFile(declarationsFile);
const root = source.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === "TessarinDesktop");
if (!root) problems.push("no interface TessarinDesktop");

// name -> { optional, kind, arity, literal, members }
function declaredMembers(type) {
  const out = new Map();
  for (const symbol of checker.getPropertiesOfType(type)) {
    const propertyType = checker.getNonNullableType(checker.getTypeOfSymbol(symbol));
    const signatures = propertyType.getCallSignatures();
    const entry = { optional: (symbol.flags & ts.SymbolFlags.Optional) !== 0 };
    if (signatures.length > 0) {
      entry.kind = "method";
      entry.arity = Math.max(...signatures.map((s) => s.getParameters().length));
    } else if (propertyType.isLiteral()) {
      entry.kind = "value";
      entry.literal = propertyType.value;
    } else if (propertyType.flags & ts.TypeFlags.Object) {
      entry.kind = "object";
      entry.members = declaredMembers(propertyType);
    } else {
      entry.kind = "value";
    }
    out.set(symbol.name, entry);
  }
  return out;
}

// ---- The comparison -------------------------------------------------------------------------------
function compare(path, actual, declared, optionality) {
  for (const [name, member] of actual) {
    const where = path + name;
    const decl = declared.get(name);
    if (!decl) {
      problems.push(`${where}: in the bridge, not declared`);
      continue;
    }
    if (decl.kind !== member.kind) problems.push(`${where}: a ${member.kind} in the bridge, declared as a ${decl.kind}`);
    if (optionality) {
      const optional = !optionality(name);
      if (decl.optional !== optional) {
        problems.push(`${where}: ${optional ? "missing from some builds" : "in every build"}, declared ${decl.optional ? "optional" : "required"}`);
      }
    } else if (decl.optional) {
      problems.push(`${where}: always there, declared optional`);
    }
    if (member.kind === "method" && decl.kind === "method" && decl.arity < member.arity) {
      problems.push(`${where}: takes ${member.arity} arguments, declared with ${decl.arity}`);
    }
    if (member.kind === "value" && "literal" in decl && decl.literal !== member.value) {
      problems.push(`${where}: ${JSON.stringify(member.value)} in the bridge, declared ${JSON.stringify(decl.literal)}`);
    }
    if (member.kind === "object" && decl.kind === "object") compare(`${where}.`, member.members, decl.members, null);
  }
  for (const name of declared.keys()) {
    if (!actual.has(name)) problems.push(`${path}${name}: declared, not in the bridge`);
  }
}

if (root) compare("tessarinDesktop.", everything, declaredMembers(checker.getTypeAtLocation(root.name)), inEveryBuild);

if (problems.length > 0) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`the bridge's ${everything.size} members and their sub-members match the declarations`);
