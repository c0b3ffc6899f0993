import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, waitFor } from '@testing-library/react';
import { fakeShell, installShell } from './helpers';

// boot() mounts with a root of its own, which the testing library's cleanup does not know: each is
// unmounted after its test, or its components' timers fire once the page is gone.
const roots = vi.hoisted(() => [] as { unmount(): void }[]);
vi.mock('react-dom/client', async (importOriginal) => {
  const real = await importOriginal<typeof import('react-dom/client')>();
  return {
    ...real,
    createRoot: (...args: Parameters<typeof real.createRoot>) => {
      const root = real.createRoot(...args);
      roots.push(root);
      return root;
    },
  };
});

async function bootWith(shell: ReturnType<typeof fakeShell> | null, lang: string) {
  vi.resetModules();
  installShell(shell?.shell ?? null);
  localStorage.setItem('tloom.lang', lang);
  localStorage.setItem('tloom.theme', 'light');
  document.body.innerHTML = '<div id="root"></div>';
  const { boot } = await import('../src/boot');
  await act(async () => {
    await boot();
  });
}

afterEach(() => {
  act(() => {
    for (const root of roots.splice(0)) root.unmount();
  });
  installShell(null);
});

describe('boot', { timeout: 60000 }, () => {
  it('tells the back end the language and mounts the desktop frame', async () => {
    const f = fakeShell((cmd) => {
      if (cmd === 'set_language') throw 'not yet';
      return null;
    });
    await bootWith(f, 'en');
    expect(f.calls[0]).toEqual({ cmd: 'set_language', args: { lang: 'en' } });
    await waitFor(() => expect(document.querySelector('.app .nav')).not.toBeNull());
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('mounts the browser client without the bridge', async () => {
    const fetch = vi.fn(async (_url: string) => new Response('{}', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    await bootWith(null, 'zh');
    await waitFor(() => expect(document.querySelector('.remote-login')).not.toBeNull());
    expect(document.querySelector('.nav')).toBeNull();
    expect(fetch.mock.calls.some(([u]) => String(u).includes('set_language'))).toBe(false);
    vi.unstubAllGlobals();
  });
});

describe('in a frame', { timeout: 60000 }, () => {
  it('the browser client does not start; the desktop window does', async () => {
    const fetch = vi.fn(async (_url: string) => new Response('{}', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    const top = vi.spyOn(window, 'top', 'get').mockReturnValue({} as Window);
    try {
      await bootWith(null, 'zh');
      expect(document.getElementById('root')!.childElementCount).toBe(0);
      expect(fetch).not.toHaveBeenCalled();
      await bootWith(
        fakeShell(() => null),
        'zh',
      );
      await waitFor(() => expect(document.querySelector('.app .nav')).not.toBeNull());
    } finally {
      top.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});

describe("Ant Design's own texts", () => {
  it('load for every language of the list, in that language', async () => {
    const { antdLocale } = await import('../src/boot');
    const { LANGUAGES } = await import('../src/i18n');
    for (const l of LANGUAGES) {
      const locale = await antdLocale(l.antdLocale);
      const want = l.code === 'zh' ? 'zh-cn' : l.code.toLowerCase();
      expect(locale.locale.toLowerCase().startsWith(want), `${l.code}: ${locale.locale}`).toBe(true);
    }
  });

  it('are taken out of the CommonJS wrapper the bundle gives them', async () => {
    const { unwrapLocale } = await import('../src/boot');
    const ru = { locale: 'ru' };
    expect(unwrapLocale({ default: ru })).toBe(ru);
    expect(unwrapLocale(ru)).toBe(ru);
  });
});
