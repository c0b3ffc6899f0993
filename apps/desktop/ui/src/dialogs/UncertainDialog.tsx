// Ranks the unlabelled images by how unsure a trained model is about them, and sends them to the
// editor in that order.
import { useEffect, useRef, useState } from 'react';
import { App as AntApp, Button, Empty, InputNumber, Modal, Progress, Tag, Tooltip } from 'antd';
import { api } from '../api';
import { uiText } from '../i18n';
import { modelDisplayName } from '../pages/train/catalog';
import { appStore } from '../store';
import { errorText, listenDesktop, thumbUrl, type Unlisten } from '../transport';
import type { ProjectInfo, RunRecord, UncertainImage } from '../types';
import LongSelect from '../LongSelect';

export const PICK_MIN = 10;
export const PICK_MAX = 2000;
export const PICK_STEP = 50;
export const PICK_DEFAULT = 100;
export const PICK_QUEUE = '模型挑选';

// An emptied field picks the default; anything else is kept within the bounds.
export function pickLimit(v: number | string | null | undefined): number {
  const n = typeof v === 'string' ? (v.trim() === '' ? NaN : Number(v)) : (v ?? NaN);
  if (!Number.isFinite(n)) return PICK_DEFAULT;
  return Math.min(PICK_MAX, Math.max(PICK_MIN, Math.round(n)));
}

// The chosen run stays while it still has weights; else the first one that has.
export function keepRun(runs: readonly RunRecord[], chosen: number | null): number | null {
  if (chosen != null && runs.some((r) => r.id === chosen)) return chosen;
  return runs[0]?.id ?? null;
}

type Done = { done: number; total: number };

const percent = (p: Done) => (p.total > 0 ? Math.floor((p.done / p.total) * 100) : 0);

interface Props {
  project: ProjectInfo;
  open: boolean;
  onClose: () => void;
}

export default function UncertainDialog({ project, open, onClose }: Props) {
  const { message } = AntApp.useApp();
  const [runs, setRuns] = useState<RunRecord[]>([]);
  const [runId, setRunId] = useState<number | null>(null);
  const [limit, setLimit] = useState(PICK_DEFAULT);
  const [ranking, setRanking] = useState<UncertainImage[] | null>(null);
  const [progress, setProgress] = useState<Done | null>(null);
  const picking = useRef(false);

  useEffect(() => {
    if (!open) return;
    setRanking(null);
    let gone = false;
    api
      .listRuns()
      .then((list) => {
        if (gone) return;
        const usable = list.filter((r) => r.hasWeights);
        setRuns(usable);
        setRunId((chosen) => keepRun(usable, chosen));
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [open]);

  const pick = async () => {
    if (runId == null || picking.current) return;
    picking.current = true;
    setProgress({ done: 0, total: 0 });
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<Done>('prelabel-progress', ({ payload }) => {
        if (payload) setProgress({ done: payload.done, total: payload.total });
      }).catch(() => null);
      setRanking(await api.uncertainImages(runId, limit));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setProgress(null);
      picking.current = false;
    }
  };

  const annotate = () => {
    if (!ranking) return;
    appStore.getState().annotateQueue(
      ranking.map((r) => r.imageId),
      PICK_QUEUE,
    );
  };

  return (
    <Modal open={open} title={uiText('挑选最值得标的图')} width={900} footer={null} onCancel={onClose} destroyOnHidden>
      <div className="muted" style={{ marginBottom: 12 }}>
        {uiText(
          '用训练好的模型把「未标注」的图都看一遍，挑出模型最拿不准的。先标这些图，比随便标同样多的图对模型的提升大得多。',
        )}
      </div>
      {runs.length === 0 ? (
        <Empty description={uiText('还没有训练好的模型，先训练一个再来挑')} data-pick="no-model" />
      ) : (
        <div className="row" style={{ flexWrap: 'wrap', gap: 8, marginBottom: 12 }}>
          <LongSelect
            style={{ width: 360 }}
            data-pick="run"
            value={runId ?? undefined}
            onChange={(v: number) => setRunId(v)}
            options={runs.map((r) => ({ value: r.id, label: `${r.name} · ${modelDisplayName(r)}` }))}
          />
          <span>{uiText('挑')}</span>
          <InputNumber
            data-pick="limit"
            min={PICK_MIN}
            max={PICK_MAX}
            step={PICK_STEP}
            precision={0}
            value={limit}
            onChange={(v) => setLimit(pickLimit(v))}
          />
          <span>{uiText('张')}</span>
          <Button type="primary" loading={progress != null} onClick={() => void pick()} data-pick="start">
            {uiText('开始挑选')}
          </Button>
        </div>
      )}
      {progress && <Progress size="small" percent={percent(progress)} data-pick="progress" />}
      {ranking && (
        <>
          <div className="row" style={{ justifyContent: 'space-between', marginBottom: 8 }}>
            <span className="dim" style={{ fontSize: 12 }}>
              {uiText('按「拿不准」程度从高到低')}
            </span>
            <Button size="small" type="primary" disabled={ranking.length === 0} onClick={annotate} data-pick="annotate">
              {uiText('按这个顺序去标注')}
            </Button>
          </div>
          {ranking.length === 0 ? (
            <Empty description={uiText('没有未标注的图')} />
          ) : (
            <div className="thumbs" style={{ maxHeight: 420, overflowY: 'auto' }}>
              {ranking.map((r, i) => (
                <Tooltip key={`${r.imageId}-${i}`} title={r.detail}>
                  <div className="thumb" data-id={r.imageId}>
                    <img src={thumbUrl(project.path, r.imageId)} alt="" loading="lazy" draggable={false} />
                    <div className="nm">
                      {i + 1}. <Tag>{r.score.toFixed(2)}</Tag>
                    </div>
                  </div>
                </Tooltip>
              ))}
            </div>
          )}
        </>
      )}
    </Modal>
  );
}
