import { useEffect, useRef, useState } from 'react';
import { App as AntApp, Button, Checkbox, Empty, Modal, Progress, Segmented } from 'antd';
import { api } from '../api';
import { listText, uiText } from '../i18n';
import { appStore } from '../store';
import { errorText, listenDesktop, thumbUrl, type Unlisten } from '../transport';
import type { ProjectInfo, Progress as ScanProgress, QualityItem, QualityScan } from '../types';

// The filter options' order.
export const QUALITY_KINDS: { key: string; name: string }[] = [
  { key: 'blur', name: '模糊@@图片质量' },
  { key: 'dark', name: '过暗' },
  { key: 'bright', name: '过曝' },
  { key: 'flat', name: '对比度低' },
];

export type QualityFilter = 'all' | string;

export function shownItems(items: QualityItem[], filter: QualityFilter): QualityItem[] {
  return filter === 'all' ? items : items.filter((i) => (i.issues as string[]).includes(filter));
}

// The selected images among the shown ones, in the shown order.
export function selectedShown(items: QualityItem[], selected: Set<number>): number[] {
  return items.filter((i) => selected.has(i.imageId)).map((i) => i.imageId);
}

export function kindNames(issues: string[]): string {
  return listText(
    issues.map((k) => {
      const known = QUALITY_KINDS.find((q) => q.key === k);
      return known ? uiText(known.name) : k;
    }),
  );
}

function scanPercent(p: ScanProgress | null): number {
  if (!p || p.total <= 0) return 0;
  return Math.floor((p.done / p.total) * 100);
}

// Kept while the Data page stays open, as the filter is.
let lastFilter: QualityFilter = 'all';

interface Props {
  project: ProjectInfo;
  open: boolean;
  onClose: () => void;
  onChanged: () => void;
}

export default function QualityDialog({ project, open, onClose, onChanged }: Props) {
  const { message, modal } = AntApp.useApp();
  const [onlyTodo, setOnlyTodo] = useState(true);
  const [result, setResult] = useState<QualityScan | null>(null);
  const [progress, setProgress] = useState<ScanProgress | null>(null);
  const [filter, setFilterState] = useState<QualityFilter>(lastFilter);
  const [selected, setSelected] = useState<Set<number>>(() => new Set());
  const scanning = useRef(false);

  useEffect(() => {
    if (open) {
      setResult(null);
      setSelected(new Set());
    }
  }, [open]);

  const setFilter = (f: QualityFilter) => {
    lastFilter = f;
    setFilterState(f);
  };

  const scan = async () => {
    if (scanning.current) return;
    scanning.current = true;
    setProgress({ done: 0, total: 0 });
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<ScanProgress>('quality-progress', ({ payload }) => {
        if (payload) setProgress({ done: payload.done, total: payload.total });
      }).catch(() => null);
      const r = await api.qualityScan(onlyTodo);
      setResult(r);
      setSelected(new Set(r.items.map((i) => i.imageId)));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setProgress(null);
      scanning.current = false;
    }
  };

  const items = result ? shownItems(result.items, filter) : [];
  const chosen = selectedShown(items, selected);

  const dropFromResult = (ids: number[]) => {
    const gone = new Set(ids);
    setResult((r) => (r ? { ...r, items: r.items.filter((i) => !gone.has(i.imageId)) } : r));
  };

  // After pictures were skipped or deleted: say so, recount, and take them out of the result.
  const changed = async (done: string, ids: number[]) => {
    message.success(done);
    await appStore
      .getState()
      .refreshStats()
      .catch(() => {});
    onChanged();
    dropFromResult(ids);
  };

  const skip = async () => {
    const ids = chosen;
    try {
      for (const id of ids) await api.setImageStatus(id, 'skipped');
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    await changed(uiText('已把 {n} 张设为「跳过」，不参与训练', { n: ids.length }), ids);
  };

  const remove = () => {
    const ids = chosen;
    modal.confirm({
      title: uiText('删除这 {n} 张图？', { n: ids.length }),
      content: uiText('图片的标注会一起删除，无法恢复。复制进项目的图片副本会删掉，你电脑上的原图不受影响。'),
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          await api.deleteImages('ids', ids);
        } catch (e) {
          message.error(errorText(e));
          return;
        }
        await changed(uiText('已删除 {n} 张', { n: ids.length }), ids);
      },
    });
  };

  const review = () => {
    appStore.getState().annotateQueue(
      items.map((i) => i.imageId),
      '质量问题',
    );
    onClose();
  };

  return (
    <Modal open={open} title={uiText('图片质量筛查')} width={900} footer={null} onCancel={onClose} destroyOnHidden>
      <div className="muted" style={{ marginBottom: 12 }}>
        {uiText(
          '找出模糊、过暗、过曝、对比度太低的图。这些图标起来费劲、训练时也容易带偏模型，可以先跳过或删掉；也可以先过一眼再决定。',
        )}
      </div>
      <div className="row" style={{ marginBottom: 12 }}>
        <Checkbox checked={onlyTodo} onChange={(e) => setOnlyTodo(e.target.checked)} data-quality="only-todo">
          {uiText('只看未标注的图')}
        </Checkbox>
        <Button type="primary" loading={progress != null} onClick={scan} data-quality="scan">
          {result ? uiText('重新筛查') : uiText('开始筛查')}
        </Button>
      </div>
      {progress ? <Progress size="small" percent={scanPercent(progress)} data-quality="progress" /> : null}
      {result ? (
        <>
          <div className="row" style={{ justifyContent: 'space-between', marginBottom: 12 }}>
            <Segmented
              size="small"
              value={filter}
              onChange={(v) => setFilter(String(v))}
              options={[
                { label: uiText('全部 {n}', { n: result.items.length }), value: 'all' },
                ...QUALITY_KINDS.map((k) => ({
                  label: `${uiText(k.name)} ${shownItems(result.items, k.key).length}`,
                  value: k.key,
                })),
              ]}
            />
            <span className="dim" style={{ fontSize: 12 }} data-quality="counts">
              {result.failed > 0
                ? uiText('查了 {n} 张，{failed} 张读不出来', { n: result.checked, failed: result.failed })
                : uiText('查了 {n} 张', { n: result.checked })}
            </span>
          </div>
          {items.length === 0 ? (
            <Empty description={uiText('没有发现质量问题')} />
          ) : (
            <>
              <div className="row" style={{ justifyContent: 'space-between', marginBottom: 8 }}>
                <span data-quality="selected">{uiText('已选 {n} 张（点图片取消选择）', { n: chosen.length })}</span>
                <div className="row" style={{ gap: 8 }}>
                  <Button size="small" onClick={review} data-act="review">
                    {uiText('逐张去看')}
                  </Button>
                  <Button size="small" disabled={chosen.length === 0} onClick={skip} data-act="skip">
                    {uiText('设为跳过')}
                  </Button>
                  <Button size="small" danger disabled={chosen.length === 0} onClick={remove} data-act="delete">
                    {uiText('删除')}
                  </Button>
                </div>
              </div>
              <div className="thumbs" style={{ maxHeight: 420, overflow: 'auto' }}>
                {items.map((it) => (
                  <div
                    key={it.imageId}
                    className="thumb"
                    data-id={it.imageId}
                    title={uiText('清晰度 {sharp} · 亮度 {bright} · 过曝 {over}% · 对比度 {contrast}', {
                      sharp: Math.round(it.sharpness),
                      bright: Math.round(it.brightness),
                      over: Math.round(it.overexposed * 100),
                      contrast: Math.round(it.contrast),
                    })}
                    style={{ opacity: selected.has(it.imageId) ? 1 : 0.4 }}
                    onClick={() =>
                      setSelected((s) => {
                        const next = new Set(s);
                        if (next.has(it.imageId)) next.delete(it.imageId);
                        else next.add(it.imageId);
                        return next;
                      })
                    }
                  >
                    <img src={thumbUrl(project.path, it.imageId)} alt="" loading="lazy" draggable={false} />
                    <div className="nm">{kindNames(it.issues)}</div>
                  </div>
                ))}
              </div>
            </>
          )}
        </>
      ) : null}
    </Modal>
  );
}
