// The suite hub page's own global: mcp.js defines it, hub.js uses it.

interface OrreryApp {
  name: string;
  glyph: string;
  blurb: string;
}

/** Answers one JSON-RPC message; null for what needs no answer. */
type OrreryAnswer = (message: any, session?: TessarinDesktopControlSession) => Promise<object | null>;

declare var OrreryMcp: {
  create(desktop: TessarinDesktopWith<"windows">, apps: Record<string, OrreryApp>): OrreryAnswer;
  PROTOCOL_VERSIONS: string[];
};
