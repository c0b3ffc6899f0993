import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell } from '../helpers';
import type { AiRules, ChatReply, Predictions } from '../../src/types';

type Handler = (args: Record<string, unknown>) => unknown;

const RULES: AiRules = {
  instructions: '只看通道',
  classes: [
    { id: 1, name: 'helmet', prompt: 'helmet', description: '安全帽' },
    { id: 2, name: 'vest', prompt: '', description: '反光衣' },
  ],
  ruleSet: 'rs1',
};

const PREVIEW: Predictions = {
  boxes: [{ labelId: 1, x: 1, y: 2, w: 30, h: 40, score: 0.9 }],
  polys: [],
  tags: [],
  poses: [],
};

async function mountDrawer(
  over: Record<string, Handler> = {},
  props: { imageId?: number | null; canEdit?: boolean; remote?: boolean } = {},
) {
  vi.resetModules();
  const handlers: Record<string, Handler> = {
    ai_rules: () => RULES,
    ai_rule_set_info: () => ({ code: 'rs1', enabled: false, scenes: ['*'], name: 'Tagloom · p' }),
    ai_save_rules: () => null,
    ai_sync_rules: () => 'rs1',
    ai_rules_platform_enabled: () => null,
    ...over,
  };
  const f = fakeShell((cmd, args) => {
    const h = handlers[cmd];
    return h ? h(args) : null;
  });
  installShell(f.shell);
  const { RulesDrawer } = await import('../../src/editor/page/RulesDrawer');
  const { appStore } = await import('../../src/store');
  if (props.remote) appStore.getState().setTeam({ remote: true });
  const onApplyPreview = vi.fn();
  const onSaved = vi.fn();
  const view = (open: boolean) => (
    <AntApp>
      <RulesDrawer
        open={open}
        onClose={() => {}}
        imageId={props.imageId === undefined ? 5 : props.imageId}
        canEdit={props.canEdit ?? true}
        onApplyPreview={onApplyPreview}
        onSaved={onSaved}
      />
    </AntApp>
  );
  const r = render(view(true));
  await waitFor(() => expect(f.calls.some((c) => c.cmd === 'ai_rules')).toBe(true));
  return { f, onApplyPreview, onSaved, rerender: (open: boolean) => r.rerender(view(open)) };
}

const act$ = (name: string) => document.querySelector(`[data-act="${name}"]`) as HTMLButtonElement;
const calls = (f: { calls: { cmd: string; args: Record<string, unknown> }[] }, cmd: string) =>
  f.calls.filter((c) => c.cmd === cmd);

async function openRulesTab() {
  fireEvent.click(screen.getByText('当前规则'));
  await waitFor(() => expect(document.querySelector('.rules-form')).toBeTruthy());
}

async function say(text: string) {
  const input = document.querySelector('.rules-chat-input') as HTMLTextAreaElement;
  fireEvent.change(input, { target: { value: text } });
  await act(async () => {
    fireEvent.click(act$('send'));
  });
}

afterEach(() => installShell(null));

describe('recognition rules drawer', { timeout: 60000 }, () => {
  it('syncing with unsaved edits only warns; after saving it syncs', async () => {
    const { f, onSaved } = await mountDrawer();
    await openRulesTab();
    const vest = document.querySelector('[data-class="vest"] textarea') as HTMLTextAreaElement;
    fireEvent.change(vest, { target: { value: '黄色反光衣' } });
    fireEvent.click(act$('sync'));
    await screen.findByText('先保存规则再同步');
    expect(calls(f, 'ai_sync_rules')).toHaveLength(0);

    fireEvent.click(act$('save-rules'));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(calls(f, 'ai_save_rules')[0].args).toEqual({
      instructions: '只看通道',
      classes: [RULES.classes[0], { ...RULES.classes[1], description: '黄色反光衣' }],
    });
    await screen.findByText('识别规则已保存，并同步到澄眺平台');
    // the reload after the save shows the stored rules again, so the form is clean
    await waitFor(() => expect(calls(f, 'ai_rules')).toHaveLength(2));
    fireEvent.click(act$('sync'));
    await screen.findByText('已同步到澄眺平台（规则 rs1）');
    expect(calls(f, 'ai_sync_rules')).toHaveLength(1);
  });

  it('a save whose sync failed shows the back end warning', async () => {
    await mountDrawer({ ai_save_rules: () => '规则已保存，但同步到澄眺平台失败：x' });
    await openRulesTab();
    fireEvent.change(document.querySelector('.rules-instructions')!, { target: { value: '新规则' } });
    fireEvent.click(act$('save-rules'));
    await screen.findByText('规则已保存，但同步到澄眺平台失败：x');
  });

  it('switching platform use on asks first and cancel keeps it off; off asks nothing', async () => {
    const { f } = await mountDrawer();
    await openRulesTab();
    const sw = await waitFor(() => {
      const s = act$('platform-use');
      expect(s).toBeTruthy();
      return s;
    });
    fireEvent.click(sw);
    await screen.findAllByText('让澄眺平台的识别也用这套规则？');
    fireEvent.click(screen.getByRole('button', { name: '取 消' }));
    await waitFor(() => expect(screen.queryAllByText('让澄眺平台的识别也用这套规则？')).toHaveLength(0));
    expect(calls(f, 'ai_rules_platform_enabled')).toHaveLength(0);
    expect(act$('platform-use').getAttribute('aria-checked')).toBe('false');

    fireEvent.click(act$('platform-use'));
    fireEvent.click(await screen.findByRole('button', { name: '打 开' }));
    await waitFor(() => expect(act$('platform-use').getAttribute('aria-checked')).toBe('true'));
    expect(calls(f, 'ai_rules_platform_enabled').map((c) => c.args)).toEqual([{ enabled: true }]);

    fireEvent.click(act$('platform-use'));
    await waitFor(() => expect(act$('platform-use').getAttribute('aria-checked')).toBe('false'));
    expect(calls(f, 'ai_rules_platform_enabled').map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it('a failed switch keeps the stored state', async () => {
    await mountDrawer({
      ai_rules_platform_enabled: () => {
        throw '先同步到澄眺平台';
      },
      ai_rule_set_info: () => ({ code: 'rs1', enabled: true, scenes: null, name: null }),
    });
    await openRulesTab();
    await waitFor(() => expect(act$('platform-use')?.getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(act$('platform-use'));
    await screen.findByText('先同步到澄眺平台');
    expect(act$('platform-use').getAttribute('aria-checked')).toBe('true');
  });

  it('a chat turn sends the whole list, and adopting builds from the saved rules, not the form', async () => {
    const replies: ChatReply[] = [
      { reply: '', rules: null, preview: null, previewImageId: null },
      {
        reply: '好的',
        rules: { instructions: null, classes: [{ id: 9, name: 'vest', prompt: 'p', description: '亮色背心' }] },
        preview: null,
        previewImageId: null,
      },
    ];
    const { f, onSaved } = await mountDrawer({ ai_chat_rules: () => replies.shift() });
    await say('  反光衣要亮色  ');
    await screen.findByText('（AI 没有回答）');
    expect(calls(f, 'ai_chat_rules')[0].args).toEqual({
      messages: [{ role: 'user', content: '反光衣要亮色', imageId: 5 }],
    });

    // unsaved edits in the rules tab do not go into the adopted rules
    await openRulesTab();
    fireEvent.change(document.querySelector('.rules-instructions')!, { target: { value: '随手改的' } });
    fireEvent.click(screen.getByText('和 AI 聊'));
    fireEvent.click(document.querySelector('.ant-checkbox-input')!);
    await say('再想想');
    expect(calls(f, 'ai_chat_rules')[1].args).toEqual({
      messages: [
        { role: 'user', content: '反光衣要亮色', imageId: 5 },
        { role: 'assistant', content: '（AI 没有回答）', imageId: null },
        { role: 'user', content: '再想想', imageId: null },
      ],
    });
    fireEvent.click(await screen.findByText('采用这些规则'));
    await screen.findByText('已采用 AI 建议的规则');
    expect(calls(f, 'ai_save_rules')[0].args).toEqual({
      instructions: '只看通道',
      classes: [RULES.classes[0], { ...RULES.classes[1], description: '亮色背心' }],
    });
    expect(onSaved).toHaveBeenCalled();
  });

  it('a failed turn is withdrawn and its text goes back into the input; blank input sends nothing', async () => {
    const { f } = await mountDrawer({
      ai_chat_rules: () => {
        throw '最后一条要是你说的话';
      },
    });
    await say('   ');
    expect(calls(f, 'ai_chat_rules')).toHaveLength(0);
    await say('试试');
    await screen.findByText('最后一条要是你说的话');
    await waitFor(() =>
      expect((document.querySelector('.rules-chat-input') as HTMLTextAreaElement).value).toBe('试试'),
    );
    expect(document.querySelectorAll('.rules-chat-msg')).toHaveLength(0);
  });

  it('the trial boxes apply on their own image only', async () => {
    const replies: ChatReply[] = [
      { reply: '试了一下', rules: null, preview: PREVIEW, previewImageId: 5 },
      { reply: '这张也试了', rules: null, preview: PREVIEW, previewImageId: 7 },
    ];
    const { onApplyPreview } = await mountDrawer({ ai_chat_rules: () => replies.shift() });
    await say('看看这张');
    await say('还有那张');
    await screen.findByText('这张也试了');
    const buttons = [...document.querySelectorAll('[data-act="apply-preview"]')] as HTMLButtonElement[];
    expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([
      ['把试识别的 1 个框加到这张图', false],
      ['试识别的是图 #7', true],
    ]);
    fireEvent.click(buttons[0]);
    expect(onApplyPreview).toHaveBeenCalledWith(PREVIEW);
  });

  it('the conversation survives closing and reopening the drawer', async () => {
    const { rerender } = await mountDrawer({
      ai_chat_rules: () => ({ reply: '收到', rules: null, preview: null, previewImageId: null }),
    });
    await say('你好');
    await screen.findByText('收到');
    rerender(false);
    rerender(true);
    await screen.findByText('收到');
  });

  it('in a browser the platform section and its info call are absent; without rights the rules are read-only', async () => {
    const { f } = await mountDrawer(
      {
        ai_chat_rules: () => ({
          reply: 'ok',
          rules: { instructions: '新', classes: [] },
          preview: null,
          previewImageId: null,
        }),
      },
      { remote: true, canEdit: false },
    );
    await openRulesTab();
    expect(document.querySelector('.rules-platform')).toBeNull();
    expect(calls(f, 'ai_rule_set_info')).toHaveLength(0);
    expect((document.querySelector('.rules-instructions') as HTMLTextAreaElement).disabled).toBe(true);
    expect(screen.getByText('发起人没有开放修改类别和规则')).toBeTruthy();
    fireEvent.click(screen.getByText('和 AI 聊'));
    await say('规则');
    await screen.findByText('你没有修改规则的权限，请发给发起人采用');
    expect(act$('adopt')).toBeNull();
  });
});
