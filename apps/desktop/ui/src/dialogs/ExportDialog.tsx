import { useEffect, useState } from 'react';
import { App as AntApp, Button, Checkbox, Form, Input, InputNumber, Modal, Progress, Radio, Space } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { pickFolder } from '../native';
import { prefs } from '../prefs';
import { errorText, listenDesktop, type Unlisten } from '../transport';
import type { Anonymize, ExportFormat, ExportOptions, ExportResult, Ratios, SplitSummary, TaskType } from '../types';
import AnonymizeOptions, { nothingToMask } from './AnonymizeOptions';

export interface FormatChoice {
  value: ExportFormat;
  name: string;
  desc: string;
  // Shown as it stands in every language.
  literal?: boolean;
}

export const FORMATS: Record<TaskType, FormatChoice[]> = {
  detect: [
    { value: 'yolo', name: 'YOLO', desc: 'images + labels + data.yaml，Ultralytics 等直接可用' },
    { value: 'coco', name: 'COCO', desc: 'annotations/instances_*.json，通用格式' },
    { value: 'voc', name: 'VOC', desc: 'Annotations/*.xml + JPEGImages', literal: true },
  ],
  segment: [
    { value: 'yolo', name: 'YOLO-seg', desc: '每行一个多边形（归一化），Ultralytics 分割直接可用' },
    { value: 'coco', name: 'COCO', desc: '带 segmentation 多边形，通用格式' },
    { value: 'voc', name: 'VOC', desc: '只有外接框（VOC 不支持多边形）' },
  ],
  pose: [
    { value: 'yolo', name: 'YOLO-pose', desc: '框 + 关键点，data.yaml 带 kpt_shape 和 flip_idx' },
    { value: 'coco', name: 'COCO 关键点', desc: 'keypoints + skeleton，通用格式' },
    { value: 'voc', name: 'VOC', desc: '只有目标框（VOC 不支持关键点）' },
  ],
  classify: [{ value: 'cls', name: '分类文件夹', desc: 'train/类别/图片.jpg，ImageNet、YOLO-cls 通用' }],
};

// The other layout names are the same in every language.
const TRANSLATED_NAMES = new Set(['COCO 关键点', '分类文件夹']);

const UNSAFE_NAME_CHARS = /[\\/:*?"<>|]/g;

function two(n: number): string {
  return String(n).padStart(2, '0');
}

export function proposedFolderName(
  projectName: string,
  format: ExportFormat,
  versionName: string | null,
  now: Date,
): string {
  const stamp = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}_${two(now.getHours())}${two(now.getMinutes())}`;
  const version = versionName != null ? `${versionName}_` : '';
  return `${projectName}_${version}${format}_${stamp}`.replace(UNSAFE_NAME_CHARS, '_');
}

export function outputFolder(parent: string, name: string): string {
  if (!parent) return '';
  const sep = parent.includes('\\') ? '\\' : '/';
  return parent.replace(/[\\/]+$/, '') + sep + name;
}

export function initialFormat(task: TaskType): ExportFormat {
  const stored = prefs.get('exportFormat', 'yolo');
  const offered = FORMATS[task];
  return offered.some((f) => f.value === stored) ? (stored as ExportFormat) : offered[0].value;
}

export function resultLine(task: TaskType, r: ExportResult): string {
  const classes = r.classes.length;
  switch (task) {
    case 'classify':
      return uiText('{images} 张图片、{classes} 个类别', { images: r.images, classes });
    case 'segment':
      return r.boxes > 0
        ? uiText('{images} 张图片、{polys} 个轮廓、{boxes} 个框、{classes} 个类别', { ...r, classes })
        : uiText('{images} 张图片、{polys} 个轮廓、{classes} 个类别', { ...r, classes });
    case 'pose':
      return uiText('{images} 张图片、{kpts} 个关键点目标、{classes} 个类别', { ...r, classes });
    default:
      return uiText('{images} 张图片、{boxes} 个框、{classes} 个类别', { ...r, classes });
  }
}

export interface ExportVersion {
  id: number;
  name: string;
  images: number;
  train: number;
  val: number;
  test: number;
}

export interface ExportDialogProps {
  project: { name: string; task: TaskType };
  open: boolean;
  onClose: () => void;
  version?: ExportVersion | null;
}

export default function ExportDialog({ project, open, onClose, version = null }: ExportDialogProps) {
  const { message, modal } = AntApp.useApp();
  const task = project.task;
  const [format, setFormat] = useState<ExportFormat>(() => initialFormat(task));
  const [onlyReviewed, setOnlyReviewed] = useState(false);
  const [ratios, setRatios] = useState<Ratios>([80, 20, 0]);
  const [parent, setParent] = useState(() => prefs.get('exportParent', ''));
  const [folderName, setFolderName] = useState('');
  const [summary, setSummary] = useState<SplitSummary | null>(null);
  const [anonymize, setAnonymize] = useState<Anonymize | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [logLine, setLogLine] = useState('');

  const versionName = version ? version.name : null;
  useEffect(() => {
    if (!open) return;
    setFolderName(proposedFolderName(project.name, format, versionName, new Date()));
    let live = true;
    api.splitSummary().then(
      (s) => live && setSummary(s),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [open, format, project.name, version?.id, versionName]);

  const sentRatios = (): Ratios => [ratios[0] / 100, ratios[1] / 100, ratios[2] / 100];
  const exportable = summary ? summary.train + summary.val + summary.test + summary.unset : 0;
  const outDir = outputFolder(parent, folderName);
  const exporting = progress != null;

  const setRatio = (i: number, v: number | null) => {
    const next = [...ratios] as Ratios;
    next[i] = v ?? 0;
    setRatios(next);
  };

  const resplit = () => {
    modal.confirm({
      title: uiText('按当前比例重新划分全部图片？'),
      content: uiText('已有的训练/验证/测试划分会被打乱重排。之前训练的结果将和新划分不可直接比较。'),
      okText: uiText('重新划分'),
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          setSummary(await api.assignSplits(sentRatios(), true));
          message.success(uiText('已重新划分'));
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const browse = async () => {
    const picked = await pickFolder(uiText('选择导出位置'));
    if (picked) setParent(picked);
  };

  const run = async () => {
    if (!parent) {
      message.warning(uiText('请选择导出位置'));
      return;
    }
    if (!folderName.trim()) {
      message.warning(uiText('请填写文件夹名'));
      return;
    }
    if (anonymize && nothingToMask(anonymize)) {
      message.warning(uiText('打码：请选择要打码的类别，或勾选自动找人脸 / 车牌'));
      return;
    }
    setProgress({ done: 0, total: 0 });
    setLogLine('');
    const unlisten: Unlisten[] = [];
    try {
      unlisten.push(
        await listenDesktop<{ done: number; total: number }>('export-progress', (e) => setProgress(e.payload)),
      );
      unlisten.push(await listenDesktop<string>('export-log', (e) => setLogLine(String(e.payload ?? ''))));
      const options: ExportOptions = { format, outDir, onlyReviewed, ratios: sentRatios() };
      const result = version
        ? await api.exportVersion(version.id, options, anonymize)
        : await api.exportDataset(options, anonymize);
      prefs.set('exportFormat', format);
      prefs.set('exportParent', parent);
      onClose();
      modal.success({
        title: uiText('导出完成'),
        content: (
          <div>
            <div>{resultLine(task, result)}</div>
            <div className="dim">
              {uiText('训练 {train} · 验证 {val} · 测试 {test}', {
                train: result.train,
                val: result.val,
                test: result.test,
              })}
            </div>
            <div className="dim" style={{ marginTop: 6, wordBreak: 'break-all' }}>
              {result.outDir}
            </div>
          </div>
        ),
      });
    } catch (e) {
      message.error(errorText(e));
    } finally {
      for (const u of unlisten) u();
      setProgress(null);
      setLogLine('');
    }
  };

  const percent = progress && progress.total > 0 ? Math.floor((progress.done / progress.total) * 100) : 0;
  const summaryHelp = summary && (
    <span>
      {uiText('当前可导出 {total} 张：训练 {train} · 验证 {val} · 测试 {test}', { total: exportable, ...summary })}
      {summary.unset > 0 && uiText(' · 未划分 {n}（导出时按上面的比例分配）', { n: summary.unset })}
      {exportable > 0 && (
        <Button type="link" size="small" onClick={resplit}>
          {uiText('全部重新划分')}
        </Button>
      )}
    </span>
  );

  return (
    <Modal
      open={open}
      title={version ? uiText('导出数据集版本「{name}」', { name: version.name }) : uiText('导出数据集')}
      okText={uiText('导出')}
      cancelText={uiText('取消')}
      confirmLoading={exporting}
      onOk={run}
      onCancel={onClose}
      width={600}
      destroyOnHidden
    >
      <Form layout="vertical" style={{ marginTop: 12 }}>
        <Form.Item label={uiText('格式')}>
          <Radio.Group value={format} onChange={(e) => setFormat(e.target.value)}>
            <Space direction="vertical">
              {FORMATS[task].map((f) => (
                <Radio key={f.value} value={f.value}>
                  <b>{TRANSLATED_NAMES.has(f.name) ? uiText(f.name) : f.name}</b>
                  <span className="dim"> · {f.literal ? f.desc : uiText(f.desc)}</span>
                </Radio>
              ))}
            </Space>
          </Radio.Group>
        </Form.Item>
        <Form.Item
          label={uiText('范围')}
          help={
            task === 'classify'
              ? uiText('未标注和已跳过的图片不导出；没打类别的图片不导出。')
              : uiText('未标注和已跳过的图片不导出；已审核但没有标注的图片会作为负样本导出。')
          }
        >
          <Checkbox checked={onlyReviewed} onChange={(e) => setOnlyReviewed(e.target.checked)}>
            {uiText('只导出已审核的图片')}
          </Checkbox>
        </Form.Item>
        {version ? (
          <Form.Item label={uiText('划分')}>
            <span className="dim">
              {uiText('版本里固定的划分：训练 {train} · 验证 {val} · 测试 {test}（共 {n} 张）', {
                train: version.train,
                val: version.val,
                test: version.test,
                n: version.images,
              })}
            </span>
          </Form.Item>
        ) : (
          <Form.Item label={uiText('训练 / 验证 / 测试 比例（%）')} help={summaryHelp}>
            <Space>
              {(['训练', '验证', '测试'] as const).map((name, i) => (
                <Space.Compact key={name} style={{ width: 150 }}>
                  <Space.Addon>{uiText(name)}</Space.Addon>
                  <InputNumber
                    aria-label={uiText(name)}
                    min={i === 0 ? 1 : 0}
                    max={100}
                    value={ratios[i]}
                    onChange={(v) => setRatio(i, v)}
                  />
                </Space.Compact>
              ))}
            </Space>
          </Form.Item>
        )}
        <Form.Item
          label={uiText('导出到')}
          help={outDir ? <span style={{ wordBreak: 'break-all' }}>{outDir}</span> : undefined}
        >
          <Space.Compact style={{ width: '100%' }}>
            <Input
              aria-label={uiText('选择存放位置')}
              placeholder={uiText('选择存放位置')}
              value={parent}
              onChange={(e) => setParent(e.target.value)}
            />
            <Button icon={<FolderOpenOutlined />} onClick={browse}>
              {uiText('浏览')}
            </Button>
          </Space.Compact>
          <Space.Compact style={{ width: '100%', marginTop: 8 }}>
            <Space.Addon>{uiText('文件夹名')}</Space.Addon>
            <Input aria-label={uiText('文件夹名')} value={folderName} onChange={(e) => setFolderName(e.target.value)} />
          </Space.Compact>
        </Form.Item>
        <Form.Item label={uiText('打码')}>
          <AnonymizeOptions task={task} value={anonymize} onChange={setAnonymize} />
        </Form.Item>
      </Form>
      {progress && (
        <div data-testid="export-progress">
          <Progress percent={percent} size="small" />
          {logLine && (
            <div className="dim" style={{ fontSize: 12 }}>
              {logLine}
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}
