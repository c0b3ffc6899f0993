import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Checkbox, Input, Modal, Progress, Radio, Space, Table, Tabs, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { pickFolder } from '../native';
import { prefs } from '../prefs';
import { appStore } from '../store';
import { errorText, listenDesktop, type Unlisten } from '../transport';
import type {
  AnnotatorPackage,
  Anonymize,
  MergeResult,
  PackageScope,
  Progress as SplitProgress,
  TaskType,
} from '../types';
import { progressPercent } from '../pages/dataRules';
import { formatTime } from '../pages/train/catalog';
import AnonymizeOptions, { nothingToMask } from './AnonymizeOptions';

const PACKAGE_DIR_PREF = 'packageDir';
export const CONFLICT_QUEUE = '合并冲突';

// Names come from pasted lists, so every separator people use in Chinese text counts.
export function splitNames(text: string): string[] {
  return text
    .split(/[\r\n,，、]/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

export function splitDoneText(made: readonly AnnotatorPackage[]): string {
  const list = made.map((p) => uiText('{name} {count} 张', { name: p.assignee, count: p.images })).join(uiText('、'));
  return uiText('已分成 {n} 个包：{list}', { n: made.length, list });
}

export function mergeSummary(r: MergeResult): string {
  const parts = [uiText('合并了 {updated} 张，{unchanged} 张没变化', { updated: r.updated, unchanged: r.unchanged })];
  if (r.added > 0) parts.push(uiText('新加 {n} 张', { n: r.added }));
  if (r.missing > 0) parts.push(uiText('{n} 张在原项目里已删除', { n: r.missing }));
  const body = parts.join(uiText('，'));
  return r.assignee ? uiText('{name} 的包：{body}', { name: r.assignee, body }) : body;
}

export interface PackagesDialogProps {
  project: { name: string; task: TaskType };
  open: boolean;
  onClose: () => void;
}

type TabKey = 'split' | 'merge';

const filled = (dir: string) => dir.trim() !== '';

function MergeAlert({ result }: { result: MergeResult }) {
  const labels = Array.isArray(result.labelsAdded) ? result.labelsAdded : [];
  const conflicts = Array.isArray(result.conflicts) ? result.conflicts : [];
  const skipped = Array.isArray(result.skipped) ? result.skipped : [];
  const description =
    labels.length > 0 || conflicts.length > 0 || skipped.length > 0 ? (
      <div>
        {skipped.length > 0 ? (
          <div className="merge-skipped">
            {uiText('{n} 张图的记录不对，没有合并：', { n: skipped.length })}
            <ul>
              {skipped.map((s, i) => (
                <li key={i}>{`${s.path}：${s.reason}`}</li>
              ))}
            </ul>
          </div>
        ) : null}
        {labels.length > 0 ? <div>{uiText('新增类别：{list}', { list: labels.join(uiText('、')) })}</div> : null}
        {conflicts.length > 0 ? (
          <div>
            {uiText('{n} 张图原项目在分包后也改过，没有覆盖。', { n: conflicts.length })}
            <a data-act="review-conflicts" onClick={() => appStore.getState().annotateQueue(conflicts, CONFLICT_QUEUE)}>
              {uiText('逐张去看')}
            </a>
            {uiText('，或者勾选「冲突时用包里的覆盖」再合并一次。')}
          </div>
        ) : null}
      </div>
    ) : undefined;
  return (
    <Alert
      className="merge-result"
      style={{ marginBottom: 12 }}
      showIcon
      type={conflicts.length > 0 || skipped.length > 0 ? 'warning' : 'success'}
      message={mergeSummary(result)}
      description={description}
    />
  );
}

export default function PackagesDialog({ project, open, onClose }: PackagesDialogProps) {
  const { message } = AntApp.useApp();
  const [tab, setTab] = useState<TabKey>('split');
  const [packages, setPackages] = useState<AnnotatorPackage[]>([]);
  const [outDir, setOutDir] = useState(() => prefs.get(PACKAGE_DIR_PREF, ''));
  const [annotators, setAnnotators] = useState('');
  const [scope, setScope] = useState<PackageScope>('todo');
  const [withAnnotations, setWithAnnotations] = useState(true);
  const [anonymize, setAnonymize] = useState<Anonymize | null>(null);
  const [progress, setProgress] = useState<SplitProgress | null>(null);
  const [log, setLog] = useState('');
  const [mergeDir, setMergeDir] = useState('');
  const [overwrite, setOverwrite] = useState(false);
  const [importNew, setImportNew] = useState(true);
  const [merging, setMerging] = useState(false);
  const [result, setResult] = useState<MergeResult | null>(null);
  // Taken before the first await: a second click must not start a second run before the re-render.
  const splitBusy = useRef(false);
  // A row's link can start a merge while one runs; two merges into one project must not overlap.
  const mergeBusy = useRef(false);

  const names = splitNames(annotators);

  const load = useCallback(async () => {
    try {
      const list = await api.listPackages();
      if (Array.isArray(list)) setPackages(list);
    } catch {
      // the list simply stays as it was
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    setResult(null);
    void load();
  }, [open, load]);

  const browse = async (title: string, set: (dir: string) => void) => {
    try {
      const picked = await pickFolder(title);
      if (picked) set(picked);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const split = async () => {
    if (!filled(outDir) || names.length === 0 || splitBusy.current) return;
    if (anonymize && nothingToMask(anonymize)) {
      message.warning(uiText('打码：请选择要打码的类别，或勾选自动找人脸 / 车牌'));
      return;
    }
    splitBusy.current = true;
    prefs.set(PACKAGE_DIR_PREF, outDir);
    setProgress({ done: 0, total: 0 });
    setLog('');
    let offProgress: Unlisten | null = null;
    let offLog: Unlisten | null = null;
    try {
      offProgress = await listenDesktop<SplitProgress>('export-progress', ({ payload }) => {
        if (payload) setProgress({ done: payload.done, total: payload.total });
      }).catch(() => null);
      offLog = await listenDesktop<string>('export-log', ({ payload }) => {
        if (typeof payload === 'string') setLog(payload);
      }).catch(() => null);
      const made = await api.splitPackages({ outDir, assignees: names, scope, withAnnotations, anonymize });
      message.success(splitDoneText(Array.isArray(made) ? made : []));
      await load();
      await api.revealPath(outDir).catch(() => {});
    } catch (e) {
      message.error(errorText(e));
    } finally {
      offProgress?.();
      offLog?.();
      setProgress(null);
      setLog('');
      splitBusy.current = false;
    }
  };

  const merge = async (dir: string) => {
    if (!filled(dir) || mergeBusy.current) return;
    mergeBusy.current = true;
    setMerging(true);
    setResult(null);
    try {
      const r = await api.mergePackage({ dir, overwrite, importNew });
      setResult(r);
      await load();
      await appStore.getState().refreshStats();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      mergeBusy.current = false;
      setMerging(false);
    }
  };

  const mergeRow = (p: AnnotatorPackage) => {
    if (mergeBusy.current) return;
    setTab('merge');
    setMergeDir(p.dir);
    void merge(p.dir);
  };

  const reveal = async (dir: string) => {
    try {
      await api.revealPath(dir);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const splitting = progress != null;
  const outTitle = uiText('选择存放标注包的文件夹');
  const mergeTitle = uiText('选择标完的标注包文件夹');

  const splitTab = (
    <Space direction="vertical" style={{ width: '100%' }} size={12}>
      <div className="muted">
        {uiText(
          '把「{name}」的图片分成几个标注包，每个包是一个独立的 Tagloom 项目（类别、关键点模板都带上），拷给标注的人，用 Tagloom 打开就能标。标完把包文件夹拿回来「合并回来」。',
          { name: project.name },
        )}
      </div>
      <Space.Compact style={{ width: '100%' }}>
        <Space.Addon>{uiText('放在')}</Space.Addon>
        <Input
          aria-label={outTitle}
          placeholder={outTitle}
          value={outDir}
          onChange={(e) => setOutDir(e.target.value)}
        />
        <Button
          aria-label={uiText('浏览')}
          data-act="pick-out"
          icon={<FolderOpenOutlined />}
          onClick={() => void browse(outTitle, setOutDir)}
        />
      </Space.Compact>
      <Input.TextArea
        aria-label={uiText('标注人')}
        rows={3}
        placeholder={uiText('标注人，每行一个（或用逗号隔开），每人一个包，比如：\n张三\n李四')}
        value={annotators}
        onChange={(e) => setAnnotators(e.target.value)}
      />
      <Radio.Group value={scope} onChange={(e) => setScope(e.target.value as PackageScope)}>
        <Radio value="todo">{uiText('只分未标注的图')}</Radio>
        <Radio value="unreviewed">{uiText('未审核的（未标注 + 已标注待复核）')}</Radio>
        <Radio value="all">{uiText('全部（跳过的除外）')}</Radio>
      </Radio.Group>
      <Checkbox checked={withAnnotations} onChange={(e) => setWithAnnotations(e.target.checked)}>
        {uiText('带上已有的标注（模型预标注的也带上，让标注人在上面改，更快）')}
      </Checkbox>
      <AnonymizeOptions task={project.task} value={anonymize} onChange={setAnonymize} />
      <div>
        <Button
          type="primary"
          data-act="split"
          loading={splitting}
          disabled={!filled(outDir) || names.length === 0}
          onClick={() => void split()}
        >
          {names.length > 0 ? uiText('分成 {n} 个包', { n: names.length }) : uiText('分包')}
        </Button>
        {splitting ? (
          <div data-field="split-progress" style={{ marginTop: 8 }}>
            <Progress size="small" percent={progressPercent(progress)} />
            {log ? (
              <div className="dim" data-field="split-log" style={{ fontSize: 12 }}>
                {log}
              </div>
            ) : null}
          </div>
        ) : null}
      </div>
      <div className="dim" style={{ fontSize: 12 }}>
        {uiText('按图片顺序平均分，视频的连续帧会尽量分给同一个人。分包后原项目里这些图如果又改了，合并时会提示冲突。')}
      </div>
    </Space>
  );

  const mergeTab = (
    <Space direction="vertical" style={{ width: '100%' }} size={12}>
      <div className="muted">
        {uiText('选择标完的包文件夹，把里面的标注合并到当前项目。也能合并别的 Tagloom 项目（按图片内容对应）。')}
      </div>
      <Space.Compact style={{ width: '100%' }}>
        <Input
          aria-label={uiText('标注包文件夹')}
          placeholder={uiText('标注包文件夹')}
          value={mergeDir}
          onChange={(e) => setMergeDir(e.target.value)}
        />
        <Button
          aria-label={uiText('浏览')}
          data-act="pick-merge"
          icon={<FolderOpenOutlined />}
          onClick={() => void browse(mergeTitle, setMergeDir)}
        />
      </Space.Compact>
      <Space direction="vertical" size={4}>
        <Checkbox checked={overwrite} onChange={(e) => setOverwrite(e.target.checked)}>
          {uiText('冲突时用包里的覆盖（原项目在分包后也改过的图）')}
        </Checkbox>
        <Checkbox checked={importNew} onChange={(e) => setImportNew(e.target.checked)}>
          {uiText('标注人在包里新加的图也导入')}
        </Checkbox>
      </Space>
      <div>
        <Button
          type="primary"
          data-act="merge"
          loading={merging}
          disabled={!filled(mergeDir)}
          onClick={() => void merge(mergeDir)}
        >
          {uiText('合并')}
        </Button>
      </div>
    </Space>
  );

  const columns: ColumnsType<AnnotatorPackage> = [
    { title: uiText('标注人'), dataIndex: 'assignee' },
    { title: uiText('图片'), dataIndex: 'images', width: 70 },
    { title: uiText('分包时间'), width: 170, render: (_, p) => formatTime(p.createdAt) },
    {
      title: uiText('状态'),
      width: 190,
      render: (_, p) =>
        p.mergedAt != null ? (
          <Tag color="green">{uiText('已合并 {time}', { time: formatTime(p.mergedAt) })}</Tag>
        ) : (
          <Tag>{uiText('标注中')}</Tag>
        ),
    },
    {
      key: 'actions',
      width: 150,
      render: (_, p) => (
        <Space size={0} data-package-actions={p.id}>
          <Button type="link" size="small" data-act="row-open" onClick={() => void reveal(p.dir)}>
            {uiText('打开')}
          </Button>
          <Button type="link" size="small" data-act="row-merge" onClick={() => mergeRow(p)}>
            {uiText('合并')}
          </Button>
        </Space>
      ),
    },
  ];

  return (
    <Modal open={open} title={uiText('多人协作')} width={820} footer={null} onCancel={onClose} destroyOnHidden>
      <Tabs
        activeKey={tab}
        onChange={(k) => setTab(k as TabKey)}
        items={[
          { key: 'split', label: uiText('分包'), children: splitTab },
          { key: 'merge', label: uiText('合并回来'), children: mergeTab },
        ]}
      />
      {result ? <MergeAlert result={result} /> : null}
      <div className="muted" style={{ marginBottom: 8 }}>
        {uiText('分出去的包')}
      </div>
      <Table
        className="package-list"
        size="small"
        rowKey="id"
        pagination={false}
        columns={columns}
        dataSource={packages}
        locale={{ emptyText: uiText('还没有分过包') }}
      />
    </Modal>
  );
}
