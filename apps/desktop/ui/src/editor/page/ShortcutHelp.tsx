// The shortcut panel and the one-line hint at the bottom of the stage.
import { Modal } from 'antd';
import { uiText } from '../../i18n';
import type { TaskType } from '../../types';

export function hintLine(task: TaskType, autoNext: boolean): string {
  if (task === 'classify') {
    return uiText(
      '1–9 选类别{auto} · A/D 翻图 · Enter 审核通过 · Del 清除类别 · P 模型预测 · Ctrl+D 沿用上一张 · ? 全部快捷键',
      {
        auto: autoNext ? uiText('（选完自动下一张）') : '',
      },
    );
  }
  const draw =
    task === 'segment'
      ? uiText('R 画轮廓（逐点点击，双击或 Enter 闭合，退格撤点）')
      : task === 'pose'
        ? uiText('R 画目标框后逐个点关键点')
        : uiText('R 画框');
  return uiText(
    '{draw} · S 智能选取 · V 选择 · 1–9 切换类别 · Del 删除 · A/D 翻图 · Enter 审核通过 · P 预标注 · 滚轮缩放 · 空格或右键拖动 · H 隐藏类别名 · ? 全部快捷键',
    { draw },
  );
}

type Row = [string, string];

export function shortcutGroups(task: TaskType, autoNext: boolean): { title: string; rows: Row[] }[] {
  const nav: Row[] = [
    ['A / ←', uiText('上一张')],
    ['D / →', uiText('下一张')],
    ['Enter', uiText('审核通过（并跳到下一张）')],
    ['P', uiText('用选中的模型预测当前图')],
    ['Ctrl + D', uiText('沿用上一张的标注')],
  ];
  const second =
    task === 'classify'
      ? {
          title: uiText('分类'),
          rows: [
            ['1–9', autoNext ? uiText('选类别（选完自动下一张）') : uiText('选类别')],
            ['Del', uiText('清除这张图的类别')],
          ] as Row[],
        }
      : {
          title: uiText('画框和编辑'),
          rows: [
            ['V', uiText('选择、移动、调整大小')],
            [
              'R',
              task === 'segment'
                ? uiText('画多边形轮廓：逐点点击，双击或 Enter 闭合，退格撤一个点')
                : task === 'pose'
                  ? uiText('画目标框，再逐个点关键点')
                  : uiText('画矩形框'),
            ],
            ['S', uiText('智能选取（SAM）：点一下出轮廓，Enter 确认、Esc 清除、退格撤点')],
            ['1–9', uiText('切换当前类别（选中框时改它的类别）')],
            [uiText('Del / 退格'), uiText('删除选中的标注')],
            ['Esc', uiText('取消选择')],
            ...(task === 'pose' ? ([['N', uiText('关键点：跳过当前点（看不见）')]] as Row[]) : []),
          ] as Row[],
        };
  const view: Row[] = [
    [uiText('滚轮'), uiText('缩放')],
    [uiText('空格 + 拖动 / 右键拖动'), uiText('移动画面')],
    ['F', uiText('适应窗口')],
    ['H', uiText('隐藏 / 显示类别名')],
    ['Ctrl + Z', uiText('撤销')],
    ['Ctrl + Y / Ctrl + Shift + Z', uiText('重做')],
    ['?', uiText('打开这个面板')],
  ];
  return [{ title: uiText('翻图和审核'), rows: nav }, second, { title: uiText('视图和撤销'), rows: view }];
}

export function ShortcutHelp(p: { open: boolean; task: TaskType; autoNext: boolean; onClose: () => void }) {
  return (
    <Modal open={p.open} title={uiText('快捷键')} width={560} footer={null} onCancel={p.onClose}>
      {shortcutGroups(p.task, p.autoNext).map((g) => (
        <div key={g.title} style={{ marginBottom: 10 }}>
          <div className="dim">{g.title}</div>
          {g.rows.map(([k, d]) => (
            <div key={k} style={{ display: 'flex', gap: 8 }}>
              <kbd style={{ minWidth: 150, display: 'inline-block' }}>{k}</kbd>
              <span>{d}</span>
            </div>
          ))}
        </div>
      ))}
    </Modal>
  );
}
