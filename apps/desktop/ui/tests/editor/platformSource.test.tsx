import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { installShell } from '../helpers';
import { canvas, cmds, gate, mountEditor, press } from './assistMount';

afterEach(() => installShell(null));

describe('the 澄眺 AI source of the editor', { timeout: 30000 }, () => {
  const MODELS = [
    { code: 'classes', name: '按项目类别识别（推荐）', description: '只找项目里的类别' },
    { code: 'm1', name: '安全帽', description: '工地安全帽' },
    { code: 'llm', name: '大模型通用识别', description: '隐患' },
  ];
  const BOX = { boxes: [{ labelId: 1, x: 10, y: 10, w: 30, h: 20, score: 0.8 }], polys: [], tags: [], poses: [] };

  it('lists the models, keeps a stored choice, detects with it and adds dashed proposals', async () => {
    const f = await mountEditor(
      'detect',
      { ai_models: () => MODELS, ai_detect: () => BOX },
      { aiSrc: 'ai', aiModel: 'm1' },
    );
    await waitFor(() => expect(document.querySelector('.assist-model')?.textContent).toBe('安全帽'));
    screen.getByText('工地安全帽');
    press('p');
    await screen.findByText('添加了 1 个预标注框（虚线），检查后按 Enter 通过');
    expect(cmds(f, 'ai_detect')).toEqual([{ imageId: 1, model: 'm1', conf: 0.4 }]);
    expect(canvas().dataset.shapes).toBe('ai');
  });

  it('a failed model list offers Settings and a retry, and keeps the source unusable until then', async () => {
    let fail = true;
    const f = await mountEditor(
      'segment',
      {
        ai_models: () => {
          if (fail) throw '还没有填澄眺 AI 的 API Key';
          return MODELS;
        },
      },
      { aiSrc: 'ai' },
    );
    await screen.findByText('还没有填澄眺 AI 的 API Key');
    expect(document.querySelector('[data-act="predict"]')).toBeDisabled();
    fail = false;
    fireEvent.click(document.querySelector('[data-act="retry-models"]')!);
    // nothing stored: the first model is chosen, and a segment project says SAM outlines them
    await waitFor(() => expect(document.querySelector('.assist-model')?.textContent).toBe('按项目类别识别（推荐）'));
    screen.getByText(/（识别出的框会再用 SAM 出轮廓）/);
    expect(localStorage.getItem('tloom.aiModel')).toBeNull();
    expect(cmds(f, 'ai_models')).toHaveLength(2);
    expect(document.querySelector('[data-act="predict"]')).not.toBeDisabled();
  });

  it('shows the waiting line while the platform works, and the batch asks with the quota line', async () => {
    const detect = gate<unknown>();
    const run = gate<{ images: number; boxes: number }>();
    const f = await mountEditor(
      'detect',
      { ai_models: () => MODELS, ai_detect: () => detect.promise, ai_prelabel_all: () => run.promise },
      { aiSrc: 'ai', aiModel: 'llm' },
    );
    await waitFor(() => expect(document.querySelector('[data-act="predict"]')).not.toBeDisabled());
    press('p');
    await screen.findByText('正在请求澄眺 AI…');
    detect.open({ boxes: [], polys: [], tags: [], poses: [] });
    await screen.findByText('澄眺 AI没有找到目标，可以调低置信度试试');

    fireEvent.click(document.querySelector('[data-act="prelabel"]')!);
    await screen.findAllByText('批量预标注（澄眺 AI）');
    screen.getByText('澄眺 AI 每张图计 1 次调用，会消耗你的套餐额度。');
    fireEvent.click(document.querySelector('.prelabel-start')!);
    await waitFor(() => expect(cmds(f, 'ai_prelabel_all')).toEqual([{ model: 'llm', conf: 0.4 }]));
    run.open({ images: 3, boxes: 5 });
    await screen.findByText('已预标注 3 张图片，共 5 个框');
  });

  it('the rules link opens the drawer; a trial recognition lands as platform proposals', async () => {
    const f = await mountEditor('detect', {
      ai_models: () => MODELS,
      ai_rules: () => ({
        instructions: '',
        classes: [{ id: 1, name: '猫', prompt: '', description: '' }],
        ruleSet: '',
      }),
      ai_chat_rules: () => ({ reply: '试了', rules: null, preview: BOX, previewImageId: 1 }),
    });
    fireEvent.click(document.querySelector('[data-act="open-rules"]')!);
    await waitFor(() => expect(cmds(f, 'ai_rules')).toHaveLength(1));
    fireEvent.change(document.querySelector('.rules-chat-input')!, { target: { value: '看看' } });
    fireEvent.click(document.querySelector('[data-act="send"]')!);
    fireEvent.click(await screen.findByText('把试识别的 1 个框加到这张图'));
    await screen.findByText('添加了 1 个预标注框（虚线），检查后按 Enter 通过');
    expect(canvas().dataset.shapes).toBe('ai');
    expect(cmds(f, 'ai_chat_rules')[0]).toEqual({ messages: [{ role: 'user', content: '看看', imageId: 1 }] });
  });
});
