import { useEffect, useMemo, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Empty, Progress, Tooltip } from 'antd';
import { CheckOutlined, EyeInvisibleOutlined, FormOutlined, HeartOutlined, PlusOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { appStore } from '../store';
import { errorText, listenDesktop, thumbUrl, type Unlisten } from '../transport';
import type { HealthIssue, HealthReport, Progress as RunProgress, RunRecord } from '../types';
import {
  barScale,
  effectiveKind,
  extraImages,
  findingCount,
  formatTime,
  HEALTH_KINDS,
  HEALTH_PAGE_SIZE,
  kindCount,
  kindOf,
  predictedName,
  progressPercent,
  withoutKey,
  type HealthKindKey,
} from './healthRules';
import type { ProjectPageProps } from './pageProps';
import { CLASS_COLORS } from '../editor/shapes';
import LongSelect from '../LongSelect';

interface ThumbProps {
  projectPath: string;
  issue: HealthIssue;
  size: [number, number] | undefined;
  color: string;
}

// The image's thumbnail with the finding's box drawn over it in image pixels.
export function IssueThumbnail({ projectPath, issue, size, color }: ThumbProps) {
  const box = issue.bbox ?? null;
  return (
    <div className="thumb" style={{ cursor: 'default' }} data-issue-thumb={issue.imageId}>
      <img src={thumbUrl(projectPath, issue.imageId)} alt="" loading="lazy" draggable={false} />
      {size && box ? (
        <svg
          viewBox={`0 0 ${size[0]} ${size[1]}`}
          preserveAspectRatio="xMidYMid meet"
          style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', pointerEvents: 'none' }}
        >
          <rect
            x={box[0]}
            y={box[1]}
            width={box[2]}
            height={box[3]}
            fill="none"
            stroke={color}
            strokeWidth={3}
            strokeDasharray="6 3"
            vectorEffect="non-scaling-stroke"
          />
        </svg>
      ) : null}
    </div>
  );
}

export default function HealthPage({ project }: ProjectPageProps) {
  const { message, modal } = AntApp.useApp();
  const [report, setReport] = useState<HealthReport | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [runs, setRuns] = useState<RunRecord[]>([]);
  const [runId, setRunId] = useState<number | null>(null);
  const [progress, setProgress] = useState<RunProgress | null>(null);
  const [selected, setSelected] = useState<HealthKindKey | null>(null);
  const [shown, setShown] = useState(HEALTH_PAGE_SIZE);
  // Findings whose box was added: their button stays off even when dismissing them then failed.
  const [added, setAdded] = useState<Set<string>>(() => new Set());
  const running = useRef(false);

  useEffect(() => {
    let alive = true;
    api
      .healthLoad()
      .then((r) => {
        if (!alive) return;
        setReport(r ?? null);
        setLoaded(true);
      })
      .catch((e) => {
        if (alive) message.error(errorText(e));
      });
    api
      .listRuns()
      .then((list) => {
        if (!alive) return;
        const usable = (Array.isArray(list) ? list : []).filter((r) => r.hasWeights);
        setRuns(usable);
        setRunId(usable.length ? usable[0].id : null);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [project.path, message]);

  const kind = report ? effectiveKind(report, selected) : null;
  const kindInfo = kind ? kindOf(kind) : null;

  const runCheck = async () => {
    if (running.current) return;
    running.current = true;
    setProgress({ done: 0, total: 0 });
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<RunProgress>('health-progress', ({ payload }) => {
        if (payload) setProgress({ done: payload.done, total: payload.total });
      }).catch(() => null);
      const r = await api.healthRun(runId);
      setReport(r);
      setLoaded(true);
      setSelected(null);
      setShown(HEALTH_PAGE_SIZE);
      message.success(uiText('体检完成，发现 {n} 处问题', { n: findingCount(r) }));
    } catch (e) {
      modal.error({ title: uiText('体检没有完成'), content: errorText(e) });
    } finally {
      off?.();
      setProgress(null);
      running.current = false;
    }
  };

  const ignore = async (issue: HealthIssue) => {
    try {
      await api.healthIgnore([issue.key]);
      setReport((r) => (r ? withoutKey(r, issue.key) : r));
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const addAsAnnotation = async (issue: HealthIssue) => {
    if (!report || !issue.bbox || added.has(issue.key)) return;
    if (issue.predLabelId == null && !issue.predLabel) return;
    const name = predictedName(report, issue);
    // Taken before the call, so a second click while it runs adds nothing.
    setAdded((s) => new Set(s).add(issue.key));
    try {
      let labelId = issue.predLabelId;
      if (labelId == null) {
        // The model's class is made only now, when the user takes its box.
        const labels = await api.listLabels();
        const found = labels.find((l) => l.name === name);
        labelId = found ? found.id : (await api.addLabel(name, CLASS_COLORS[labels.length % CLASS_COLORS.length])).id;
      }
      await api.appendAnnotation(issue.imageId, {
        labelId,
        type: 'bbox',
        data: issue.bbox,
        score: null,
        source: 'manual',
      });
    } catch (e) {
      setAdded((s) => {
        const next = new Set(s);
        next.delete(issue.key);
        return next;
      });
      message.error(errorText(e));
      return;
    }
    try {
      await api.healthIgnore([issue.key]);
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    setReport((r) => (r ? withoutKey(r, issue.key) : r));
    appStore
      .getState()
      .refreshStats()
      .catch(() => {});
    message.success(uiText('已加为「{name}」', { name }));
  };

  const openInEditor = (issue: HealthIssue) => {
    const text = uiText(kindOf(issue.kind).name);
    if (issue.bbox)
      appStore.getState().annotateImage(issue.imageId, { imageId: issue.imageId, bbox: issue.bbox, text });
    else appStore.getState().annotateImage(issue.imageId);
  };

  const deleteGroups = (groups: number[][], title: string, content: string) => {
    modal.confirm({
      title,
      content,
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          await api.deleteImages('ids', extraImages(groups));
          const gone = new Set(groups);
          setReport((r) => (r ? { ...r, dupGroups: r.dupGroups.filter((g) => !gone.has(g)) } : r));
          appStore
            .getState()
            .refreshStats()
            .catch(() => {});
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const listed = useMemo(() => {
    if (!report || !kind || kind === 'dup_image') return [];
    return report.issues.filter((i) => i.kind === kind);
  }, [report, kind]);

  const header = report
    ? report.runName
      ? uiText('上次体检：{time} · {images} 张图、{boxes} 个框 · 用模型 {run} 检查', {
          time: formatTime(report.createdAt),
          images: report.imagesChecked,
          boxes: report.boxesChecked,
          run: report.runName,
        })
      : uiText('上次体检：{time} · {images} 张图、{boxes} 个框 · 只做了规则检查', {
          time: formatTime(report.createdAt),
          images: report.imagesChecked,
          boxes: report.boxesChecked,
        })
    : uiText('检查标注里的常见问题，找出漏标、错标、重复图片等，点一下就能去改。');

  const maxBoxes = report ? barScale(report.classes.map((c) => c.boxes)) : 1;
  const maxSize = report ? barScale(report.sizes.map((s) => s[1])) : 1;
  const noModel = report != null && report.runId == null;

  return (
    <div className="page" data-page="health">
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: 14 }}>
        <div>
          <h1>{uiText('数据体检')}</h1>
          <div className="muted" data-health="summary">
            {header}
          </div>
        </div>
        <div className="row" style={{ gap: 8 }}>
          <LongSelect
            style={{ width: 300 }}
            value={runId ?? -1}
            data-health="run"
            onChange={(v: number) => setRunId(v === -1 ? null : v)}
            options={[
              ...runs.map((r) => ({
                value: r.id,
                label: uiText('用模型检查：{name} · mAP50 {map}', {
                  name: r.name,
                  map: r.bestMap50 == null ? '—' : r.bestMap50.toFixed(3),
                }),
              })),
              { value: -1, label: uiText('只做规则检查（不用模型）') },
            ]}
          />
          <Button
            type="primary"
            icon={<HeartOutlined />}
            loading={progress != null}
            onClick={runCheck}
            data-health="start"
          >
            {report ? uiText('重新体检') : uiText('开始体检')}
          </Button>
        </div>
      </div>

      {progress ? (
        <div className="card" style={{ marginBottom: 14 }} data-health="progress">
          <Progress percent={progressPercent(progress)} status="active" />
          <div className="dim" style={{ fontSize: 12 }}>
            {runId != null ? uiText('比对图片、用模型检查每张已标注的图…') : uiText('比对图片…')}
          </div>
        </div>
      ) : null}

      {runs.length === 0 ? (
        <Alert
          type="info"
          showIcon
          style={{ marginBottom: 14 }}
          message={uiText(
            '还没有训练好的模型，现在只能做规则检查。训练一个模型后再体检，可以找出漏标、错标和框画偏的地方。',
          )}
        />
      ) : null}

      {report && kind && kindInfo ? (
        <>
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(8, 1fr)', gap: 12, marginBottom: 14 }}>
            {HEALTH_KINDS.map((k) => {
              const n = kindCount(report, k.key);
              const off = k.needsModel && noModel;
              return (
                <Tooltip key={k.key} title={off ? uiText('需要用模型检查') : uiText(k.tip)}>
                  <div
                    className="card click"
                    data-kind={k.key}
                    data-selected={k.key === kind ? 'true' : undefined}
                    style={{ padding: 12, opacity: off ? 0.45 : 1, borderColor: k.key === kind ? k.color : undefined }}
                    onClick={() => {
                      setSelected(k.key);
                      setShown(HEALTH_PAGE_SIZE);
                    }}
                  >
                    <div className="muted" style={{ fontSize: 12 }}>
                      {uiText(k.name)}
                    </div>
                    <div className="kpi" style={{ color: n > 0 && !off ? k.color : 'var(--dim)' }}>
                      {off ? '—' : n}
                    </div>
                  </div>
                </Tooltip>
              );
            })}
          </div>

          <div
            style={{ display: 'grid', gridTemplateColumns: '1.7fr minmax(280px, 1fr)', gap: 14, alignItems: 'start' }}
          >
            <div className="card" data-health="list">
              <div className="row" style={{ justifyContent: 'space-between', marginBottom: 12 }}>
                <div className="h3" style={{ margin: 0 }}>
                  {uiText(kindInfo.name)}
                  <span className="dim">
                    {' · '}
                    {kind === 'dup_image'
                      ? uiText('{n} 组', { n: report.dupGroups.length })
                      : uiText('{n} 处', { n: listed.length })}
                  </span>
                </div>
                <span className="dim" style={{ fontSize: 12 }}>
                  {uiText(kindInfo.tip)}
                </span>
              </div>
              {kind === 'dup_image' ? (
                report.dupGroups.length === 0 ? (
                  <Empty
                    image={<CheckOutlined style={{ fontSize: 40, color: 'var(--ok)' }} />}
                    description={uiText('没有重复图片')}
                  />
                ) : (
                  <>
                    <Button
                      size="small"
                      danger
                      style={{ marginBottom: 12 }}
                      data-health="delete-all"
                      onClick={() =>
                        deleteGroups(
                          report.dupGroups,
                          uiText('每组只保留一张，共删除 {n} 张重复图片？', {
                            n: extraImages(report.dupGroups).length,
                          }),
                          uiText('图片的标注会一起删除，你电脑上的原图不受影响。'),
                        )
                      }
                    >
                      {uiText('每组只保留一张（删除 {n} 张）', { n: extraImages(report.dupGroups).length })}
                    </Button>
                    {report.dupGroups.slice(0, shown).map((g) => (
                      <div
                        key={g.join('-')}
                        className="row"
                        data-group={g[0]}
                        style={{ alignItems: 'flex-start', marginBottom: 12 }}
                      >
                        <div
                          style={{
                            flex: 1,
                            display: 'grid',
                            gridTemplateColumns: 'repeat(auto-fill, minmax(120px, 1fr))',
                            gap: 8,
                          }}
                        >
                          {g.map((id, i) => (
                            <div
                              key={id}
                              className="thumb"
                              data-id={id}
                              style={i === 0 ? { outline: '2px solid var(--ok)' } : undefined}
                              onClick={() => appStore.getState().annotateImage(id)}
                            >
                              <img src={thumbUrl(project.path, id)} alt="" loading="lazy" draggable={false} />
                              <div className="nm">{i === 0 ? uiText('保留') : `#${id}`}</div>
                            </div>
                          ))}
                        </div>
                        <Button
                          size="small"
                          data-act="delete-group"
                          onClick={() =>
                            deleteGroups(
                              [g],
                              uiText('删除这组里的 {n} 张重复图片？', { n: g.length - 1 }),
                              uiText('保留第一张。图片的标注会一起删除，你电脑上的原图不受影响。'),
                            )
                          }
                        >
                          {uiText('删除其余 {n} 张', { n: g.length - 1 })}
                        </Button>
                      </div>
                    ))}
                  </>
                )
              ) : listed.length === 0 ? (
                <Empty
                  image={<CheckOutlined style={{ fontSize: 40, color: 'var(--ok)' }} />}
                  description={
                    kindInfo.needsModel && noModel
                      ? uiText('选一个训练好的模型再体检，才能检查这一项')
                      : uiText('没有发现这类问题')
                  }
                />
              ) : (
                <div className="issue-grid">
                  {listed.slice(0, shown).map((issue, idx) => (
                    <div className="issue" key={`${issue.key}#${idx}`} data-key={issue.key}>
                      <IssueThumbnail
                        projectPath={project.path}
                        issue={issue}
                        size={report.dims[String(issue.imageId)]}
                        color={kindInfo.color}
                      />
                      <div className="issue-text">{issue.detail}</div>
                      <div className="row" style={{ gap: 4 }}>
                        <Button
                          size="small"
                          icon={<FormOutlined />}
                          data-act="edit"
                          onClick={() => openInEditor(issue)}
                        >
                          {uiText('去修改')}
                        </Button>
                        {issue.kind === 'missing' ? (
                          <Tooltip title={uiText('直接加一个「{name}」框', { name: predictedName(report, issue) })}>
                            <Button
                              size="small"
                              icon={<PlusOutlined />}
                              data-act="add"
                              disabled={added.has(issue.key)}
                              onClick={() => addAsAnnotation(issue)}
                            >
                              {uiText('加为标注')}
                            </Button>
                          </Tooltip>
                        ) : null}
                        <Tooltip title={uiText('不是问题，以后体检不再提示')}>
                          <Button
                            size="small"
                            type="text"
                            icon={<EyeInvisibleOutlined />}
                            data-act="ignore"
                            onClick={() => ignore(issue)}
                          />
                        </Tooltip>
                      </div>
                    </div>
                  ))}
                </div>
              )}
              {(kind === 'dup_image' ? report.dupGroups.length : listed.length) > shown ? (
                <div style={{ display: 'flex', justifyContent: 'center', marginTop: 12 }}>
                  <Button data-act="more" onClick={() => setShown((n) => n + HEALTH_PAGE_SIZE)}>
                    {uiText('显示更多')}
                  </Button>
                </div>
              ) : null}
            </div>

            <div className="cards">
              <div className="card" data-health="suggestions">
                <div className="h3">{uiText('建议')}</div>
                {report.suggestions.length === 0 ? (
                  <div className="muted">{uiText('数据看起来不错。')}</div>
                ) : (
                  <div className="cards" style={{ gap: 8 }}>
                    {report.suggestions.map((s, i) => (
                      <div className="suggest" key={i}>
                        {s}
                      </div>
                    ))}
                  </div>
                )}
              </div>
              <div className="card" data-health="classes">
                <div className="h3">
                  {uiText('类别分布')} <span className="dim">{uiText('（框数 · 图片数）')}</span>
                </div>
                {report.classes.length === 0 ? (
                  <div className="muted">{uiText('还没有类别')}</div>
                ) : (
                  report.classes.map((c) => (
                    <div key={c.labelId} style={{ marginBottom: 8 }} data-class={c.labelId}>
                      <div className="row" style={{ justifyContent: 'space-between' }}>
                        <span>{c.name}</span>
                        <span style={{ color: c.boxes * 5 < maxBoxes ? 'var(--warn)' : undefined }}>
                          {c.boxes} · {c.images}
                        </span>
                      </div>
                      <div style={{ height: 6, borderRadius: 3, background: 'var(--line)' }}>
                        <div
                          style={{
                            height: 6,
                            borderRadius: 3,
                            background: c.color,
                            width: `${(c.boxes / maxBoxes) * 100}%`,
                          }}
                        />
                      </div>
                    </div>
                  ))
                )}
              </div>
              <div className="card" data-health="sizes">
                <div className="h3">
                  {uiText('框大小分布')} <span className="dim">{uiText('（短边像素）')}</span>
                </div>
                <div className="sizes">
                  {report.sizes.map(([range, n], i) => (
                    <Tooltip key={range} title={uiText('{range} 像素：{n} 个框', { range, n })}>
                      <div className="size-col">
                        <div
                          className="size-bar"
                          style={{
                            height: `${(n / maxSize) * 100}%`,
                            background: i === 0 ? 'var(--warn)' : 'var(--accent)',
                          }}
                        />
                        <div>{range}</div>
                      </div>
                    </Tooltip>
                  ))}
                </div>
              </div>
            </div>
          </div>
        </>
      ) : null}

      {!report && loaded ? (
        <div className="card" style={{ padding: 48 }} data-health="never">
          <Empty description={uiText('还没有体检过')}>
            <Button type="primary" icon={<HeartOutlined />} loading={progress != null} onClick={runCheck}>
              {uiText('开始体检')}
            </Button>
          </Empty>
        </div>
      ) : null}
    </div>
  );
}
