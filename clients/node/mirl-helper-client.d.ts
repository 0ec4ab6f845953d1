// Types of the host app's helper client (mirl-helper-client.mjs): the
// protocol's values, every request with its parameters and result, the
// events, the failure codes, the connection and the launcher.

import type { ChildProcess, IOType } from 'node:child_process';
import type { EventEmitter } from 'node:events';
import type { Stream } from 'node:stream';

export declare const CONTEXT_LABEL: 'mirls-helper-v1:';
export declare const PROTOCOL_VERSION: 1;
export declare const MAX_FRAME_BYTES: number;
export declare const HEADER_BYTES: 4;
export declare const MAX_SOCKET_PATH_BYTES: 102;

// ---------------------------------------------------------------------------
// Values

export type JSONValue = null | boolean | number | string | JSONValue[] | { [key: string]: JSONValue };
export type JSONObject = { [key: string]: JSONValue };

export type ControlState = 'idle' | 'controlling' | 'human' | 'stopped';
export type BotColor =
  | 'rose' | 'orange' | 'amber' | 'lime' | 'emerald' | 'teal'
  | 'sky' | 'blue' | 'indigo' | 'violet' | 'fuchsia' | 'slate';
export type PermissionKind = 'accessibility' | 'screenRecording' | 'inputMonitoring';
export type MouseButton = 'left' | 'right' | (string & {});

/** A rectangle in global display points (origin at the top left of the main display). */
export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

// ---------------------------------------------------------------------------
// Failures

export type TransportFailureCode =
  | 'auth' | 'disconnected' | 'frame_size' | 'invalid_request' | 'protocol_version';
export type StartupFailureCode =
  | 'bootstrap' | 'socket_exists' | 'socket_failed' | 'socket_path' | 'usage' | 'startup_failed';
export type ResponseFailureCode =
  | 'action_conflict' | 'action_denied' | 'action_unknown' | 'already_authenticated'
  | 'app_focus' | 'app_missing' | 'approval_busy' | 'approval_expired' | 'approval_pending'
  | 'ax_action' | 'ax_limit' | 'ax_timeout' | 'ax_unavailable' | 'busy' | 'capture_failed'
  | 'human_control' | 'indicator_unavailable' | 'input_failed' | 'interrupted'
  | 'invalid_coordinates' | 'invalid_params' | 'invalid_state' | 'journal_full'
  | 'lease_expiry' | 'native_failure' | 'owner_handoff' | 'permission_required'
  | 'protected_app' | 'protected_key' | 'protected_text' | 'protected_window'
  | 'session_invalid' | 'stale_frame' | 'stale_ref' | 'stopped' | 'target_changed'
  | 'target_denied' | 'unknown_method' | 'window_ambiguous' | 'window_missing'
  | 'window_required';
export type FailureCode = TransportFailureCode | StartupFailureCode | ResponseFailureCode;

/** The helper's failure: `code` to branch on, `message` one sentence for the agent or owner. */
export declare class HelperFailure extends Error {
  constructor(code: string, message: string, options?: { cause?: unknown });
  readonly name: 'HelperFailure';
  code: FailureCode | (string & {});
}

/** The helper broke the protocol in a way the channel itself cannot see. */
export declare class ProtocolViolation extends Error {
  constructor(message: string);
  readonly name: 'ProtocolViolation';
  readonly code: 'protocol_violation';
}

export declare const failures: Readonly<{
  authFailed(): HelperFailure;
  invalidPayload(): HelperFailure;
  invalidPacket(): HelperFailure;
  disconnected(cause?: unknown): HelperFailure;
  frameTooLarge(): HelperFailure;
  invalidHeader(): HelperFailure;
  invalidLength(): HelperFailure;
}>;

export interface FailureObject {
  code: FailureCode | (string & {});
  message: string;
}

// ---------------------------------------------------------------------------
// Requests

/** Parameters every session-scoped request names. */
export interface SessionTarget {
  sessionId: string;
  bundleId: string;
}

export interface BeginParams extends SessionTarget {
  botId: string;
  botName: string;
  botColor?: BotColor;
  runId: string;
  grantRevision: string;
  /** Wall-clock milliseconds since the Unix epoch, at most 30 000 ms ahead. */
  expiresAt: number;
  /** Method names the session may use; absent means all. Never empty. */
  allowedActions?: string[];
}

export interface ObserveParams extends SessionTarget {
  /** The window to observe; needed when the app has more than one. */
  windowId?: number;
  /** Image width limit in pixels, an integer from 320 to 1568 (default 1280). */
  maxWidth?: number;
}

/** Common parameters of the six input actions. */
export interface ActionParams extends SessionTarget {
  /** Unique within the session; repeat it only to replay a request whose answer was lost. */
  actionId: string;
  /** What the overlay says the bot is doing (1 to 512 bytes, no line feed). */
  activity?: string;
}

export interface FrameActionParams extends ActionParams {
  /** The "frameId" of the observation made last (at most 5000 ms old). */
  frameId: string;
}

/** A click on an element reference, or at a point of the observed image (pixels). */
export type ClickParams = FrameActionParams & { button?: MouseButton } & (
    | { ref: string; x?: number; y?: number }
    | { ref?: undefined; x: number; y: number }
  );

export interface TypeParams extends FrameActionParams {
  /** At most 65 536 bytes. */
  text: string;
  /** Focus this element first. */
  ref?: string;
}

export interface KeyParams extends FrameActionParams {
  /** Modifier names and one key joined by "+", e.g. "cmd+shift+t". */
  key: string;
}

export interface ScrollParams extends FrameActionParams {
  /** Image pixels; the centre of the window when absent. */
  x?: number;
  y?: number;
  deltaX?: number;
  deltaY: number;
}

export interface DragParams extends FrameActionParams {
  fromX: number;
  fromY: number;
  toX: number;
  toY: number;
}

export type OpenAppParams = ActionParams & { frameId?: string };

/** An approval for the owner; with a live session it names it, without one it names the bot. */
export type ApprovalParams = {
  /** At most 128 bytes. */
  approvalId: string;
  /** Wall-clock milliseconds, at most five minutes ahead. */
  expiresAt: number;
  bundleId: string;
  summary: string;
} & (
  | { sessionId: string }
  | {
      sessionId?: undefined;
      botId: string;
      botName: string;
      botColor?: BotColor;
      runId: string;
      grantRevision: string;
    }
);

// ---------------------------------------------------------------------------
// Results

export interface StatusResult {
  version: 1;
  accessibility: boolean;
  screenRecording: boolean;
  inputMonitoring: boolean;
  state: ControlState;
  screenLocked: boolean;
  /** Milliseconds since the owner's last physical input. */
  idleMs?: number;
  /** Only while a session is live. */
  sessionId?: string;
  ownerRevision?: number;
}

/** One accessibility element of the observed window. */
export interface ElementRecord {
  /** Pass as "ref" to act on this element; valid until the next observation. */
  ref: string;
  role: string;
  /** "Secure field (owner only)" for password fields. */
  label: string;
  /** In image pixels of the observation. */
  bounds?: Bounds;
  /** Never present for secure elements. */
  value?: string;
}

export interface ObservationResult {
  frameId: string;
  capturedAt: number;
  bundleId: string;
  pid: number;
  windowId: number;
  bounds: Bounds;
  imageWidth: number;
  imageHeight: number;
  elements: ElementRecord[];
}

export interface ScreenshotResult extends ObservationResult {
  imageBase64: string;
  mimeType: 'image/png';
}

export interface WindowRecord {
  windowId: number;
  pid: number;
  bundleId: string;
  title: string;
  bounds: Bounds;
}

export interface PerformedResult {
  performed: true;
}

export interface OpenAppResult {
  pid: number;
  bundleId: string;
}

/** Every method with its parameters and its result. */
export interface HelperMethods {
  status: { params: Record<string, never>; result: StatusResult };
  'permissions.request': { params: { kind: PermissionKind }; result: { requested: true } };
  'session.begin': { params: BeginParams; result: { state: ControlState } };
  'session.heartbeat': { params: { sessionId: string; expiresAt: number }; result: { expiresAt: number } };
  'session.pause': {
    params: { sessionId: string; reason?: string };
    result: { state: ControlState; sessionId: string; ownerRevision: number };
  };
  'session.resume': {
    params: { sessionId: string; expectedOwnerRevision: number; resumeToken?: string };
    result: { state: ControlState };
  };
  'session.end': {
    params: { sessionId: string; reason?: 'released' | 'completed' | (string & {}) };
    result: { state: ControlState };
  };
  'indicator.approval': { params: ApprovalParams; result: Record<string, never> };
  'indicator.dismiss': { params: { approvalId: string }; result: Record<string, never> };
  stop: { params: Record<string, never>; result: { state: 'stopped' } };
  rearm: { params: Record<string, never>; result: { state: 'idle' } };
  screenshot: { params: ObserveParams; result: ScreenshotResult };
  read_ui: { params: ObserveParams; result: ObservationResult };
  view_frame: { params: ObserveParams; result: ScreenshotResult };
  windows: { params: SessionTarget; result: { windows: WindowRecord[] } };
  click: { params: ClickParams; result: PerformedResult };
  type: { params: TypeParams; result: PerformedResult };
  key: { params: KeyParams; result: PerformedResult };
  scroll: { params: ScrollParams; result: PerformedResult };
  drag: { params: DragParams; result: PerformedResult };
  open_app: { params: OpenAppParams; result: OpenAppResult };
}
export type MethodName = keyof HelperMethods;
export type ParamsOf<M extends MethodName> = HelperMethods[M]['params'];
export type ResultOf<M extends MethodName> = HelperMethods[M]['result'];
/** A method name the declarations do not know; known names must use their typed parameters. */
export type OtherMethod<M extends string> = M & (M extends MethodName ? never : unknown);

export type Response<R = JSONValue> =
  | { version: 1; requestId: string; ok: true; result: R }
  | { version: 1; requestId: string; ok: false; error: FailureObject };

// ---------------------------------------------------------------------------
// Events

export type HumanReason = 'owner_takeover' | 'physical_input' | 'screen_locked' | (string & {});
export type StopReason =
  | 'owner_stop' | 'lease_expired' | 'indicator_unavailable' | 'owner_revision_exhausted'
  | 'permission_setup' | 'server_disconnected' | 'session_inactive' | 'helper_exit';
export type PermissionLostReason = 'mac_permission_revoked' | 'human_monitor_lost';

interface SessionEventKeys {
  /** Present together with "ownerRevision" when a session is known. */
  sessionId?: string;
  ownerRevision?: number;
}

export type HeartbeatEvent = { version: 1; event: 'heartbeat' } & SessionEventKeys;
export type HumanEvent = { version: 1; event: 'human'; reason: HumanReason } & SessionEventKeys;
export type OwnerActivityEvent = { version: 1; event: 'owner_activity'; reason: HumanReason } & SessionEventKeys;
export type ResumedEvent = {
  version: 1;
  event: 'resumed';
  /** "owner_hand_back", or "owner_hand_back:request:" followed by the resume token. */
  reason: string;
} & SessionEventKeys;
export type StoppedEvent = { version: 1; event: 'stopped'; reason: StopReason } & SessionEventKeys;
export type PermissionLostEvent = {
  version: 1;
  event: 'permission_lost';
  reason: PermissionLostReason;
} & SessionEventKeys;
export interface ApprovalEvent {
  version: 1;
  event: 'approval';
  approvalId: string;
  allow: boolean;
  /** Only when a session was live when the approval was shown. */
  sessionId?: string;
}
export type HelperEvent =
  | HeartbeatEvent | HumanEvent | OwnerActivityEvent | ResumedEvent
  | StoppedEvent | PermissionLostEvent | ApprovalEvent;

// ---------------------------------------------------------------------------
// Wire helpers

export declare function encodeJSON(value: unknown): string;
export declare function encodeFrame(payload: string | Buffer): Buffer;
export declare function frameLength(header: Buffer): number;
export declare class FrameDecoder {
  /** The complete frame bodies that `chunk` finishes. Throws a HelperFailure on a bad frame. */
  push(chunk: Buffer): Buffer[];
  /** Whether bytes of an unfinished frame are waiting. */
  readonly pending: boolean;
}
/** HMAC-SHA256 of the context label followed by `message`, as 64 lowercase hex characters. */
export declare function proof(key: string, message: string): string;
export declare function nonce(): string;
export declare function constantTimeEqual(a: string, b: string): boolean;
export declare function isNonce(text: unknown): boolean;

export declare class HelperChannel {
  /** `key` is the session key's 64-character text. */
  constructor(key: string, side: 'client' | 'server');
  readonly side: 'client' | 'server';
  seal(message: string): Buffer;
  open(body: Buffer): string;
}

export declare class ClientHandshake {
  constructor(token: string, clientNonce?: string);
  readonly clientNonce: string;
  helloRequest(requestId: string): JSONObject;
  complete(response: JSONObject): HelperChannel;
}

// ---------------------------------------------------------------------------
// Connection

export interface HelperClientEvents {
  event: [event: HelperEvent];
  close: [error: Error | null];
}

/** One connection to the helper. */
export declare class HelperClient extends EventEmitter {
  /** Connects to the socket; rejects with the socket error (e.g. ECONNREFUSED). */
  static connect(socketPath: string): Promise<HelperClient>;
  readonly authenticated: boolean;
  /** Resolves when the connection has closed, with its error (null after close()). */
  readonly closed: Promise<Error | null>;
  hello(token: string, options?: { timeoutMs?: number }): Promise<void>;
  /** The whole response; rejects only when the request cannot be sent or the connection ends. */
  request<M extends MethodName>(method: M, params: ParamsOf<M>): Promise<Response<ResultOf<M>>>;
  request<M extends string>(method: OtherMethod<M>, params?: JSONObject): Promise<Response>;
  /** The result; a failure response is thrown as a HelperFailure. */
  call<M extends MethodName>(method: M, ...params: {} extends ParamsOf<M> ? [ParamsOf<M>?] : [ParamsOf<M>]): Promise<ResultOf<M>>;
  call<M extends string>(method: OtherMethod<M>, params?: JSONObject): Promise<JSONValue>;
  /** The events that arrive from now on; ends at close(), throws if the helper closes. */
  events(): AsyncIterableIterator<HelperEvent>;
  close(): Promise<void>;
  on<K extends keyof HelperClientEvents>(name: K, listener: (...args: HelperClientEvents[K]) => void): this;
  once<K extends keyof HelperClientEvents>(name: K, listener: (...args: HelperClientEvents[K]) => void): this;
  off<K extends keyof HelperClientEvents>(name: K, listener: (...args: HelperClientEvents[K]) => void): this;
}

// ---------------------------------------------------------------------------
// Launcher

export interface ExitStatus {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Set when the program could not be started at all. */
  error?: Error;
}

export declare class HelperProcess {
  readonly process: ChildProcess;
  /** The private 0700 directory that holds the socket; removed by terminate(). */
  readonly directory: string;
  readonly socketPath: string;
  readonly exited: Promise<ExitStatus>;
  readonly running: boolean;
  waitUntilListening(timeoutMs?: number): Promise<boolean>;
  /** SIGTERM, then SIGKILL after `timeoutMs`; removes the directory. */
  terminate(timeoutMs?: number): Promise<ExitStatus>;
}

export interface LaunchOptions {
  /** Path of the MirlsHelper executable. */
  executable: string;
  /** Run the helper as this user (only possible as root). */
  uid?: number;
  gid?: number;
  /** Where the private socket directory is made (default: the system's temporary directory). */
  runtimeBase?: string;
  socketName?: string;
  stdout?: IOType | number | Stream;
  stderr?: IOType | number | Stream;
  env?: NodeJS.ProcessEnv;
}

/** Starts the helper with a capability the caller made (64 lowercase hex characters). */
export declare function launchHelper(options: LaunchOptions & { token: string }): HelperProcess;

/** A started helper and its first authenticated connection. The capability stays private. */
export declare class HostHelper {
  readonly process: HelperProcess;
  readonly socketPath: string;
  /** The first connection, authenticated. */
  client: HelperClient;
  /** One more authenticated connection (the helper admits four at a time). */
  connect(options?: { timeoutMs?: number }): Promise<HelperClient>;
  /** Closes this object's connections and ends the helper. */
  close(options?: { timeoutMs?: number }): Promise<ExitStatus>;
}

/**
 * Launches the helper with a freshly generated capability, waits until it
 * listens, connects and completes hello. On failure the helper is ended
 * before the promise rejects; no error carries the capability.
 */
export declare function startHelper(
  options: LaunchOptions & { timeoutMs?: number; token?: never },
): Promise<HostHelper>;
