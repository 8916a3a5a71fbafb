// The desktop API that the Tessarin desktop shell gives its pages: `window.tessarinDesktop`.
//
// The shell defines it in the top frame of each of its windows before the page's own scripts
// run. Frames, the pages' own pop-ups and an ordinary browser do not have it: code that also runs
// there tests `window.tessarinDesktop` first.
//
// Every method returns a promise unless noted. A failure rejects with a `TessarinDesktopError`,
// whose `code` tells its kind and whose `message` is the whole text, code included.
//
// Members that the build does not have are missing, not failing: `account` and `cloud` without
// sign-in, `windows` and `control` outside the suite edition. `TessarinDesktopWith<...>` names the
// bridge of a build known to have some of them.
//
// Use: add this file to a TypeScript project's files (or `/// <reference path="..."/>` it); for
// JavaScript, with `// @ts-check` or `checkJs`.

/**
 * The kinds of failure a page may meet. The shell sends each failure's code with its text, which
 * begins with the code and ": " ("not_allowed: ..."). Failures without a class (an unknown window,
 * a missing argument) give "error", whatever their text.
 */
type TessarinDesktopErrorCode =
  /** The caller may not do this, or the path lies outside what the person granted. */
  | "not_allowed"
  /** A file or folder does not exist. */
  | "not_found"
  /** The system refused access to a file or folder. */
  | "permission_denied"
  /** The feature is not part of this build. */
  | "off"
  /** The call needs a signed-in computer. */
  | "signed_out"
  /** The service or the update feed could not be reached, or its answer could not be used. */
  | "network"
  /** Downloading, verifying or installing an update failed. */
  | "install"
  /** Anything else. */
  | "error";

/** What a promise of the bridge rejects with. */
interface TessarinDesktopError extends Error {
  code: TessarinDesktopErrorCode;
}

/** Bytes as pages hold them: a Uint8Array, any other typed array or DataView, or an ArrayBuffer. */
type TessarinDesktopBytes = ArrayBuffer | ArrayBufferView;

interface TessarinDesktopDialogFilter {
  name: string;
  /** ["png", "jpg"]; leading dots are dropped, and a filter left without extensions is too. */
  extensions: string[];
}

interface TessarinDesktopOpenDialogOptions {
  /** More than one file may be picked. */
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

interface TessarinDesktopFolderDialogOptions {
  title?: string;
}

interface TessarinDesktopStat {
  /** In bytes. */
  size: number;
  /** Last modified, in milliseconds since the Unix epoch; null when unknown. */
  mtime: number | null;
}

interface TessarinDesktopDirEntry {
  name: string;
  /** A folder (links are not followed to tell). */
  dir: boolean;
}

interface TessarinDesktopInfo {
  /** The application's id, from shell.json. */
  app: string;
  /** The application's name, from shell.json; empty when it has none. */
  name: string;
  platform: "linux";
  /** The shell's version. */
  shell: string;
  /** The suite edition. */
  suite: boolean;
  /** The application's version, from shell.json. */
  version: string;
  /** The label of the calling window: "main", "app-<app>-<n>" or "account". */
  windowId: string;
}

interface TessarinDesktopUser {
  /** As the service gave it: any JSON value, null when it gave none. */
  name: unknown;
  /** As the service gave it: any JSON value, null when it gave none. */
  email: unknown;
}

/** Why the last sign-in ended (with state "signed_out"). */
type TessarinDesktopSignOutReason = "expired" | "denied" | "throttled" | "error" | "revoked";

/** Every key is always there; what a state does not carry is null. */
interface TessarinDesktopAccountStatus {
  /**
   * "off" in a build without sign-in (then never anything else). "unknown" only before the shell
   * has looked for a stored sign-in, which the first status() does.
   */
  state: "unknown" | "off" | "signed_out" | "waiting" | "signed_in";
  /** While signed in, once the service has said who; null before. */
  user: TessarinDesktopUser | null;
  /** While waiting: the code the person confirms on the website. */
  code: string | null;
  /** While waiting: where the code is confirmed. */
  verificationUri: string | null;
  /** While waiting: when the code runs out, in seconds since the Unix epoch. */
  expiresAt: number | null;
  /** After a sign-in ended or the service signed this computer out. */
  reason: TessarinDesktopSignOutReason | null;
  /** A sentence for the person about that ending, or about a sign-out the service did not confirm. */
  message: string | null;
}

interface TessarinDesktopAccount {
  status(): Promise<TessarinDesktopAccountStatus>;
  /**
   * Asks the service for a code, and opens the page where it is confirmed when the service names
   * one; the status is then "waiting" and changes again when the sign-in ends. Rejects with
   * "network" when the service cannot be reached, and with its message when it gives no code.
   */
  signIn(): Promise<TessarinDesktopAccountStatus>;
  /** Ends a sign-in under way. */
  cancel(): Promise<TessarinDesktopAccountStatus>;
  /** Forgets the sign-in here and at the service; `message` says when the service did not confirm. */
  signOut(): Promise<TessarinDesktopAccountStatus>;
  /** Opens the page where the waiting code is confirmed; fails when no code is waiting. */
  openDevicePage(): Promise<null>;
  /** Brings the sign-in window forward, opening it when there is none. */
  open(): Promise<null>;
  /** Closes the calling window when it is the sign-in window; elsewhere does nothing. */
  closeWindow(): Promise<null>;
  /** Hears every status change, in every window; null stops listening. Returns nothing. */
  onChange(listener: ((status: TessarinDesktopAccountStatus) => void) | null): void;
}

interface TessarinDesktopCloudRequest {
  /** "GET" (the default) or "POST", in any case. */
  method?: string;
  /** Below /api/v1/sync/, or /api/v1/me, with any query; nothing else is let through. */
  path: string;
  /**
   * A string (sent as UTF-8), bytes, or any other value, sent as its JSON text. Nothing, or null,
   * sends an empty body.
   */
  body?: unknown;
  /** For text and bytes; JSON bodies are always application/json. */
  contentType?: string;
}

/** The answer's headers that are passed on, each only when the service sent it. */
interface TessarinDesktopCloudHeaders {
  "content-type"?: string;
  "x-tessarin-version"?: string;
  "x-tessarin-sha256"?: string;
  "retry-after"?: string;
}

interface TessarinDesktopCloudReply {
  /** The service's HTTP status; its failures are answers too, not rejections. */
  status: number;
  headers: TessarinDesktopCloudHeaders;
  body: Uint8Array;
  /** Parses the body as JSON each time; throws what the parser throws. */
  json(): any;
}

interface TessarinDesktopCloud {
  /**
   * Sends a request to the service's sync API with this computer's sign-in. Rejects with
   * "signed_out" when there is none, "not_allowed" for another path, "network" when the service
   * cannot be reached; a sign-in the service no longer accepts signs this computer out.
   */
  request(request: TessarinDesktopCloudRequest): Promise<TessarinDesktopCloudReply>;
}

interface TessarinDesktopOpenWindow {
  /** The application's folder name under apps/. */
  app: string;
  /** Files the hub may reach, handed to the window through its launchFiles(). */
  paths?: Iterable<string> | ArrayLike<string>;
  /** Added to the window's address: "?ch=one". */
  search?: string;
}

interface TessarinDesktopWindow {
  /** "main" for the hub, "app-<app>-<n>" for an application window. */
  id: string;
  /** The application; "orrery" for the hub. */
  app: string;
  /** The window's title; empty when it cannot be read. */
  title: string;
  focused: boolean;
}

/** An application window opened, closed or got the focus (the hub's own are not told). */
interface TessarinDesktopWindowEvent {
  type: "opened" | "closed" | "focus";
  /** The application window's id. */
  id: string;
}

interface TessarinDesktopWindows {
  /** The hub only. Resolves with the new window's id. */
  open(options: TessarinDesktopOpenWindow): Promise<{ id: string }>;
  /** The hub first, then the application windows by id. */
  list(): Promise<TessarinDesktopWindow[]>;
  /** Brings a window of list() to the front; an id of no open window fails. */
  focus(id: string): Promise<null>;
  focusHub(): Promise<null>;
  /** Closes the calling application window; the hub is closed only by the person. */
  closeSelf(): Promise<null>;
  /** The hub hears the application windows' events; null stops listening. Returns nothing. */
  onChange(listener: ((event: TessarinDesktopWindowEvent) => void) | null): void;
}

/** A request the endpoint refused before it reached the hub. */
interface TessarinDesktopControlRefusal {
  /** 1 for the endpoint's first refusal, then 2, ... */
  seq: number;
  /** When, in milliseconds since 1970. */
  at: number;
  status: 401 | 403;
  reason: "no token" | "old token" | "wrong token" | "web page" | "wrong host";
}

/** The endpoint while it runs: where tools post and the bearer token they send. */
interface TessarinDesktopControlRunning {
  running: true;
  /** "http://127.0.0.1:<port>/mcp". */
  url: string;
  port: number;
  token: string;
  /** Whether the desktop's credential store keeps the token (and its port) for the next runs. */
  kept: boolean;
  /** Why not, when `kept` is false. */
  keptWhy?: string;
  /**
   * Set when the port the token was given out with was held by another user's program (or one
   * whose owner the system would not tell) at start: the token was replaced and the endpoint moved.
   */
  moved?: { from: number; by: "another user" | "unknown" };
  /** Refused requests: how many in all, and the latest few, oldest first. */
  refused: { count: number; recent: TessarinDesktopControlRefusal[] };
  portTaken?: undefined;
}

/** The endpoint stopped. */
interface TessarinDesktopControlStopped {
  running: false;
  url?: undefined;
  port?: undefined;
  token?: undefined;
  kept?: undefined;
  keptWhy?: undefined;
  moved?: undefined;
  refused?: undefined;
  /**
   * Set when the last start found the token's port held by another program of the person's own:
   * the endpoint did not start; `start({ otherPort: true })` moves it to another port.
   */
  portTaken?: { port: number; by: "you" };
}

type TessarinDesktopControlStatus = TessarinDesktopControlRunning | TessarinDesktopControlStopped;

/** The tool's session, as it named it or the endpoint gave it. */
interface TessarinDesktopControlSession {
  id: string;
}

/**
 * Answers a relayed message; only the first call counts. Null or nothing is no answer: right
 * for a notification, while a request then gets the error "No answer".
 */
type TessarinDesktopControlReply = (answer?: unknown) => void;

/** The control members refuse every window but the hub ("not_allowed"). */
interface TessarinDesktopControl {
  /**
   * Starts the endpoint, or says where it already runs. Its token is the one kept in the desktop's
   * credential store from an earlier run, on the port kept with it, or a new one kept there;
   * without a store (or with one left locked) the token lasts for this run (`kept` false). When
   * the kept port is held by another program of the person's own, the endpoint stays stopped and
   * the status says `portTaken`; `otherPort` then starts it on another port.
   */
  start(options?: { otherPort?: boolean }): Promise<TessarinDesktopControlStatus>;
  stop(): Promise<null>;
  server(): Promise<TessarinDesktopControlStatus>;
  /**
   * A new token, kept in place of the old one, which stops working at once. Rejects when the
   * credential store cannot take it: the new token then works until the program ends.
   */
  newToken(): Promise<string>;
  /** Ends a tool's session; false when there was none of that id. */
  dropSession(id: string): Promise<boolean>;
  /**
   * The hub's handler of the JSON-RPC messages tools send. A listener that throws answers the
   * error "Internal error"; without one, tools hear that the hub is not listening. Null stops
   * listening. Returns nothing.
   */
  onRequest(
    listener: ((message: any, session: TessarinDesktopControlSession, reply: TessarinDesktopControlReply) => void) | null,
  ): void;
}

interface TessarinDesktopUpdatesStatus {
  /** The build has a usable update feed. */
  available: boolean;
  /** Checks at start-up. */
  auto: boolean;
}

/** How a check ended; an update that was installed restarts the shell instead. */
type TessarinDesktopUpdateOutcome = "off" | "busy" | "current" | "declined";

interface TessarinDesktopUpdates {
  status(): Promise<TessarinDesktopUpdatesStatus>;
  /**
   * Looks for an update and asks the person before installing it. Rejects with "network" when
   * the feed fails and "install" when the install does.
   */
  check(): Promise<TessarinDesktopUpdateOutcome>;
  setAuto(on: boolean): Promise<TessarinDesktopUpdatesStatus>;
}

interface TessarinDesktop {
  readonly version: 1;
  /** Grants the picked files; null when the person cancelled. */
  openDialog(options?: TessarinDesktopOpenDialogOptions): Promise<string[] | null>;
  /** Grants the chosen file; null when the person cancelled. */
  saveDialog(options?: TessarinDesktopSaveDialogOptions): Promise<string | null>;
  /** Grants the chosen folder and everything in it; null when the person cancelled. */
  openFolderDialog(options?: TessarinDesktopFolderDialogOptions): Promise<string | null>;
  readFile(path: string): Promise<Uint8Array>;
  /**
   * Replaces the file in one step. Data that is not bytes throws a TypeError at once, before any
   * promise.
   */
  writeFile(path: string, data: TessarinDesktopBytes): Promise<void>;
  /** Null for a path that is missing or not a regular file. */
  stat(path: string): Promise<TessarinDesktopStat | null>;
  /** Folders first, then files, each by name regardless of case. */
  listDir(path: string): Promise<TessarinDesktopDirEntry[]>;
  /**
   * The main window: the files given on the command line, and those opened from the desktop
   * before the page first asked. An application window of the suite: the files it was opened
   * with. Each list is given once; later calls get an empty one.
   */
  launchFiles(): Promise<string[]>;
  /**
   * Hears files opened later from the desktop: a later launch's (the main window), and files
   * dropped on this window that the page left alone (a drop whose `drop` event the page cancels
   * is the page's). Queued until a listener is set, then handed over in order; null stops
   * listening. Returns nothing.
   */
  onOpenFiles(listener: ((paths: string[]) => void) | null): void;
  info(): Promise<TessarinDesktopInfo>;
  readonly account?: TessarinDesktopAccount;
  readonly cloud?: TessarinDesktopCloud;
  readonly windows?: TessarinDesktopWindows;
  readonly control?: TessarinDesktopControl;
  readonly updates: TessarinDesktopUpdates;
}

/** The members a build may lack. */
type TessarinDesktopFeature = "account" | "cloud" | "windows" | "control";

/**
 * The bridge of a build known to have the features `F`: `TessarinDesktopWith<"windows" |
 * "control">` in the suite edition, `TessarinDesktopWith<"account" | "cloud">` with sign-in.
 */
type TessarinDesktopWith<F extends TessarinDesktopFeature> = TessarinDesktop & {
  readonly [K in F]-?: NonNullable<TessarinDesktop[K]>;
};

/** The features of this build, as the bridge reads them. */
interface TessarinDesktopShellFlags {
  readonly account: boolean;
  readonly suite: boolean;
}

interface Window {
  readonly tessarinDesktop: TessarinDesktop;
  /** Defined by the shell just before the bridge; absent outside the shell. */
  readonly __qsShellFlags?: TessarinDesktopShellFlags;
}

declare var tessarinDesktop: TessarinDesktop;
