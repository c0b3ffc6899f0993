import { afterEach, describe, expect, it } from 'vitest';
import en from '../locales/en.json';
import { listText, setLanguageState, uiText } from '../src/i18n';
import { kindNames } from '../src/dialogs/QualityDialog';
import { perClassText } from '../src/pages/eval/fpRules';
import { formatTime } from '../src/pages/healthRules';
import { formatElapsed } from '../src/pages/train/chart';
import { defaultEnvRoot } from '../src/pages/settingsRules';
import { augText } from '../src/pages/train/RunCompareDialog';
import type { EnvStatus } from '../src/types';

const table = en as Record<string, string>;

afterEach(() => setLanguageState('zh', {}));

describe('lists and Linux wording', () => {
  it('joins lists as the interface language writes them', () => {
    setLanguageState('en', table);
    expect(listText(['a', 'b'])).toBe('a, b');
    expect(kindNames(['blur', 'dark'])).not.toContain('、');
    expect(perClassText({ helmet: 2, vest: 1 })).toBe('helmet 2, vest 1');
    expect(augText({ aug: { hflip: true, vflip: true } } as never)).not.toContain('、');
    setLanguageState('zh', {});
    expect(listText(['a', 'b'])).toBe('a、b');
  });

  it('names the folder and interpreters this system uses, not drive C or python.exe', () => {
    const status = (envRoot: string | null, envDir: string) =>
      ({ settings: { envRoot }, envDir }) as unknown as EnvStatus;
    expect(defaultEnvRoot(status(null, '/home/u/.local/share/com.dovecrest.tagloom/env'))).toBe(
      '/home/u/.local/share/com.dovecrest.tagloom',
    );
    expect(defaultEnvRoot(status('/data/x', '/data/x/env'))).toBe('~/.local/share/com.dovecrest.tagloom');
    const english = Object.values(table).join('\n');
    for (const windowsOnly of ['drive C', 'python.exe', 'Windows may show a firewall prompt'])
      expect(english).not.toContain(windowsOnly);
    setLanguageState('en', table);
    expect(uiText('默认：本机数据目录 {dir}', { dir: '/h/.local/share/t' })).toBe(
      'Default: the local data folder /h/.local/share/t',
    );
  });

  it('writes dates in the interface language, not the system locale', () => {
    const at = 1700000000;
    setLanguageState('en', table);
    expect(formatTime(at)).toBe(new Date(at * 1000).toLocaleString('en'));
    setLanguageState('zh', {});
    expect(formatTime(at)).toBe(new Date(at * 1000).toLocaleString('zh-CN'));
    expect(formatTime(at)).not.toBe(new Date(at * 1000).toLocaleString('en'));
  });

  it('reads counts of one as one', () => {
    setLanguageState('en', table);
    expect(uiText('已恢复 {n} 张图的标注，{missing} 张图已从项目删除，没法恢复', { n: 2, missing: 1 })).toBe(
      'Restored the annotations of 2 images; 1 image was deleted from the project and could not be restored',
    );
    expect(uiText('{n} 张图原项目在分包后也改过，没有覆盖。', { n: 1 })).toMatch(/^1 image was also changed/);
  });

  it('gives a run of minutes in minutes, not points', () => {
    setLanguageState('en', table);
    expect(formatElapsed(150)).toBe('2 min');
  });
});
