// Compiled by `npm run typecheck`: a host written against the declarations.
// Lines marked @ts-expect-error must stay errors, so the types keep refusing
// what the helper refuses.
import {
  HelperFailure,
  startHelper,
  type HelperEvent,
  type ScreenshotResult,
  type StatusResult,
} from 'mirl-helper-client';

export async function host(executable: string): Promise<void> {
  const helper = await startHelper({ executable, stdout: 'ignore' });
  const { client } = helper;
  client.on('event', (event: HelperEvent) => {
    switch (event.event) {
      case 'approval':
        console.log(event.approvalId, event.allow);
        break;
      case 'stopped':
        console.log(event.reason satisfies string);
        break;
      default:
        console.log(event.event);
    }
  });

  const status: StatusResult = await client.call('status');
  console.log(status.state, status.idleMs ?? 0);
  await client.call('session.begin', {
    sessionId: 's1',
    bundleId: 'com.example.notes',
    botId: 'b1',
    botName: 'Mira',
    botColor: 'sky',
    runId: 'r1',
    grantRevision: 'g1',
    expiresAt: Date.now() + 30000,
  });
  const shot: ScreenshotResult = await client.call('screenshot', {
    sessionId: 's1',
    bundleId: 'com.example.notes',
  });
  const button = shot.elements.find((element) => element.role === 'AXButton');
  if (button) {
    await client.call('click', {
      sessionId: 's1',
      bundleId: 'com.example.notes',
      actionId: 'a1',
      frameId: shot.frameId,
      ref: button.ref,
    });
  }
  await client.call('click', {
    sessionId: 's1',
    bundleId: 'com.example.notes',
    actionId: 'a2',
    frameId: shot.frameId,
    x: 10,
    y: 20,
    button: 'right',
  });
  const opened = await client.call('open_app', {
    sessionId: 's1',
    bundleId: 'com.example.notes',
    actionId: 'a3',
  });
  console.log(opened.pid);
  const response = await client.request('session.end', { sessionId: 's1', reason: 'completed' });
  if (!response.ok) {
    console.log(response.error.code);
  }
  for await (const event of client.events()) {
    if (event.event === 'human') {
      await client.call('session.resume', {
        sessionId: 's1',
        expectedOwnerRevision: event.ownerRevision ?? 0,
      });
    }
  }
  // An unlisted method still goes through, untyped.
  await client.call('custom.method', { any: [1, 'two'] });

  // @ts-expect-error a click needs either a reference or both coordinates
  await client.call('click', { sessionId: 's1', bundleId: 'b', actionId: 'a', frameId: 'f', x: 1 });
  // @ts-expect-error the bot colour must be one of the twelve names
  await client.call('session.begin', { sessionId: 's', bundleId: 'b', botId: 'b', botName: 'n', botColor: 'red', runId: 'r', grantRevision: 'g', expiresAt: 1 });
  // @ts-expect-error "session.heartbeat" needs its parameters
  await client.call('session.heartbeat');
  // @ts-expect-error the capability is private and made by startHelper
  console.log(helper.capability);
  // @ts-expect-error startHelper refuses a caller's capability
  await startHelper({ executable, token: 'x' });

  try {
    await client.call('stop');
  } catch (error) {
    if (error instanceof HelperFailure && error.code === 'stale_frame') {
      console.log(error.message);
    }
  }
  await helper.close();
}
