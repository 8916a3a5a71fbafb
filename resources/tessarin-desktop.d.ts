// The desktop API that the Tessarin desktop shell gives its pages: `window.tessarinDesktop`.
//
// Every method returns a promise unless noted. A failure rejects with a `TessarinDesktopError`,
// whose `code` tells its kind and whose `message` is the whole text, code included.
//
// Members that the build does not have are missing, not failing: `account` and `cloud` without
// sign-in, `windows` and `control` outside the suite edition.

/** The kinds of failure a page may meet; texts without a code give "error". */
type TessarinDesktopErrorCode =
  | "not_allowed"
  | "not_found"
  | "permission_denied"
  | "off"
  | "signed_out"
  | "network"
  | "install"
  | "error";

interface TessarinDesktopError extends Error {
  code: TessarinDesktopErrorCode;
}

/** Bytes as pages hold them: a Uint8Array, any other typed array or view, or an ArrayBuffer. */
type TessarinDesktopBytes = ArrayBuffer | ArrayBufferView;

interface TessarinDesktopDialogFilter {
  name: string;
  /** Without dots: ["png", "jpg"]. */
  extensions: string[];
}

interface TessarinDesktopOpenDialogOptions {
  multiple?: boolean;
  filters?: TessarinDesktopDialogFilter[];
  title?: string;
}

interface TessarinDesktopSaveDialogOptions {
  /** A file name, or a granted path whose folder the dialog starts in. */
  defaultPath?: string;
  filters?: TessarinDesktopDialogFilter[];
  title?: string;
}

interface TessarinDesktopStat {
  size: number;
  /** Milliseconds since the Unix epoch; null when unknown. */
  mtime: number | null;
}

interface TessarinDesktopDirEntry {
  name: string;
  dir: boolean;
}

interface TessarinDesktopInfo {
  app: string;
  name: string;
  platform: "linux";
  /** The shell's version. */
  shell: string;
  suite: boolean;
  /** The application's version, from shell.json. */
  version: string;
  /** The label of the calling window: "main", "app-<app>-<n>", "account". */
  windowId: string;
}

interface TessarinDesktopUser {
  name: unknown;
  email: unknown;
}

interface TessarinDesktopAccountStatus {
  state: "unknown" | "off" | "signed_out" | "waiting" | "signed_in";
  user: TessarinDesktopUser | null;
  /** While waiting: the code the person confirms on the website. */
  code: string | null;
  verificationUri: string | null;
  /** While waiting: when the code runs out, in seconds since the Unix epoch. */
  expiresAt: number | null;
  /** After a sign-in ended: "expired", "denied", "throttled", "error" or "revoked". */
  reason: string | null;
  message: string | null;
}

interface TessarinDesktopAccount {
  status(): Promise<TessarinDesktopAccountStatus>;
  signIn(): Promise<TessarinDesktopAccountStatus>;
  cancel(): Promise<TessarinDesktopAccountStatus>;
  signOut(): Promise<TessarinDesktopAccountStatus>;
  openDevicePage(): Promise<null>;
  /** Brings the sign-in window forward, opening it when there is none. */
  open(): Promise<null>;
  /** Closes the calling window when it is the sign-in window. */
  closeWindow(): Promise<null>;
  /** Hears every status change; null stops listening. Returns nothing. */
  onChange(listener: ((status: TessarinDesktopAccountStatus) => void) | null): void;
}

interface TessarinDesktopCloudRequest {
  /** "GET" (the default) or "POST", in any case. */
  method?: string;
  /** Below /api/v1/sync/, or /api/v1/me. */
  path: string;
  /** Text, bytes, or any other value sent as JSON. */
  body?: string | TessarinDesktopBytes | unknown;
  /** For text and bytes; JSON bodies are always application/json. */
  contentType?: string;
}

interface TessarinDesktopCloudReply {
  status: number;
  /** Lower-case names: content-type, x-tessarin-version, x-tessarin-sha256, retry-after. */
  headers: Record<string, string>;
  body: Uint8Array;
  /** Parses the body as JSON each time; throws what the parser throws. */
  json(): any;
}

interface TessarinDesktopCloud {
  request(request: TessarinDesktopCloudRequest): Promise<TessarinDesktopCloudReply>;
}

interface TessarinDesktopOpenWindow {
  /** The application's folder name under apps/. */
  app: string;
  /** Granted files the window gets through launchFiles(). */
  paths?: string[];
  /** Added to the window's address: "?ch=one". */
  search?: string;
}

interface TessarinDesktopWindow {
  id: string;
  app: string;
  title: string;
  focused: boolean;
}

interface TessarinDesktopWindowEvent {
  type: "opened" | "closed" | "focus";
  id: string;
}

interface TessarinDesktopWindows {
  /** The hub only. */
  open(options: TessarinDesktopOpenWindow): Promise<{ id: string }>;
  list(): Promise<TessarinDesktopWindow[]>;
  focus(id: string): Promise<null>;
  focusHub(): Promise<null>;
  closeSelf(): Promise<null>;
  /** The hub hears the application windows' events; null stops listening. Returns nothing. */
  onChange(listener: ((event: TessarinDesktopWindowEvent) => void) | null): void;
}

type TessarinDesktopControlStatus =
  | { running: true; url: string; port: number; token: string }
  | { running: false };

/** Replies to a relayed message once; null or nothing sends no answer. */
type TessarinDesktopControlReply = (answer?: unknown) => void;

interface TessarinDesktopControl {
  start(): Promise<TessarinDesktopControlStatus>;
  stop(): Promise<null>;
  server(): Promise<TessarinDesktopControlStatus>;
  /** A new token; every tool must authenticate with it and initialize again. */
  newToken(): Promise<string>;
  dropSession(id: string): Promise<boolean>;
  /** The hub's handler of the JSON-RPC messages tools send; null stops listening. Returns nothing. */
  onRequest(
    listener: ((message: any, session: { id: string }, reply: TessarinDesktopControlReply) => void) | null,
  ): void;
}

interface TessarinDesktopUpdatesStatus {
  available: boolean;
  auto: boolean;
}

interface TessarinDesktopUpdates {
  status(): Promise<TessarinDesktopUpdatesStatus>;
  /** "off", "busy", "current" or "declined"; an installed update restarts the shell instead. */
  check(): Promise<"off" | "busy" | "current" | "declined">;
  setAuto(on: boolean): Promise<TessarinDesktopUpdatesStatus>;
}

interface TessarinDesktop {
  readonly version: 1;
  openDialog(options?: TessarinDesktopOpenDialogOptions): Promise<string[] | null>;
  saveDialog(options?: TessarinDesktopSaveDialogOptions): Promise<string | null>;
  openFolderDialog(options?: { title?: string }): Promise<string | null>;
  readFile(path: string): Promise<Uint8Array>;
  writeFile(path: string, data: TessarinDesktopBytes): Promise<void>;
  /** Null for anything but a regular file. */
  stat(path: string): Promise<TessarinDesktopStat | null>;
  listDir(path: string): Promise<TessarinDesktopDirEntry[]>;
  launchFiles(): Promise<string[]>;
  /** Hears files opened later (queued until a listener is set); null stops listening. Returns nothing. */
  onOpenFiles(listener: ((paths: string[]) => void) | null): void;
  info(): Promise<TessarinDesktopInfo>;
  readonly account?: TessarinDesktopAccount;
  readonly cloud?: TessarinDesktopCloud;
  readonly windows?: TessarinDesktopWindows;
  readonly control?: TessarinDesktopControl;
  readonly updates: TessarinDesktopUpdates;
}

interface Window {
  readonly tessarinDesktop: TessarinDesktop;
}

declare var tessarinDesktop: TessarinDesktop;
