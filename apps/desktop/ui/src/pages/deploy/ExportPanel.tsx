import { useState, type ReactNode } from 'react';
import { Alert, App as AntApp, Button, Card, Checkbox, Form, Input, Select, Tag } from 'antd';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { prefs } from '../../prefs';
import { errorText, listenDesktop, type Unlisten } from '../../transport';
import type { FormatResult, ProjectInfo, RunRecord } from '../../types';
import { isTwoStage } from '../train/catalog';
import { FolderField, LogBox } from './common';
import { FORMATS, SIZES, appendLog, folderStamp, formatName, joinPath } from './deployRules';

export interface ExportPanelProps {
  run: RunRecord;
  project: ProjectInfo;
  // The platform upload panel, mounted below the export form when the platform is switched on.
  upload?: ReactNode;
}

export default function ExportPanel({ run, project, upload }: ExportPanelProps) {
  const { message } = AntApp.useApp();
  const [formats, setFormats] = useState<string[]>(['onnx', 'openvino']);
  const [size, setSize] = useState<number>(() => {
    const s = Number(run.config?.imgSize);
    return Number.isFinite(s) && s > 0 ? s : 640;
  });
  const [parent, setParent] = useState(() => prefs.get('deployParent', ''));
  const [folder, setFolder] = useState(() => uiText('{name}_模型_{time}', { name: project.name, time: folderStamp() }));
  const [busy, setBusy] = useState(false);
  const [log, setLog] = useState<string[]>([]);
  const [results, setResults] = useState<FormatResult[]>([]);
  // Why the last export failed: kept on the page until the next one, a toast would be gone too soon.
  const [failure, setFailure] = useState<string | null>(null);

  const toggle = (value: string, on: boolean) =>
    setFormats((f) => (on ? [...f.filter((x) => x !== value), value] : f.filter((x) => x !== value)));

  const sizes = SIZES.includes(size) ? SIZES : [...SIZES, size].sort((a, b) => a - b);

  const run_export = async () => {
    if (!parent.trim()) {
      message.warning(uiText('请选择存放位置'));
      return;
    }
    setBusy(true);
    setLog([]);
    setResults([]);
    setFailure(null);
    prefs.set('deployParent', parent);
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<string>('deploy-log', ({ payload }) =>
        setLog((l) => appendLog(l, String(payload))),
      ).catch(() => null);
      const r = await api.exportFormats(run.id, formats, size, joinPath(parent, folder));
      setResults(Array.isArray(r) ? r : []);
      setFolder(uiText('{name}_模型_{time}', { name: project.name, time: folderStamp() }));
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      off?.();
      setBusy(false);
    }
  };

  return (
    <div style={{ maxWidth: 820 }} data-testid="export-panel">
      <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
        {FORMATS.map((f) => (
          <Checkbox
            key={f.value}
            checked={formats.includes(f.value)}
            onChange={(e) => toggle(f.value, e.target.checked)}
            data-testid={`format-${f.value}`}
          >
            <b>{formatName(f.value)}</b> <span className="dim">· {uiText(f.description)}</span>
          </Checkbox>
        ))}
      </div>
      {isTwoStage(run) ? (
        <Alert
          type="warning"
          showIcon
          style={{ margin: '12px 0' }}
          message={uiText(
            '内置的 Faster R-CNN 是两阶段模型，NPU（RKNN）和老版本 TensorRT 对它支持有限，转换可能失败或速度不理想；ONNX 和 OpenVINO 可以放心使用。',
          )}
          data-testid="export-two-stage"
        />
      ) : (
        <div style={{ height: 12 }} />
      )}
      <Form layout="vertical">
        <Form.Item label={uiText('固定尺寸（用于固定尺寸 ONNX、TensorRT、RKNN）')}>
          <Select
            style={{ width: 160 }}
            value={size}
            onChange={(v) => setSize(Number(v))}
            options={sizes.map((s) => ({ value: s, label: `${s}×${s}` }))}
            data-testid="export-size"
          />
        </Form.Item>
        <Form.Item label={uiText('导出到')} extra={parent ? joinPath(parent, folder) : undefined}>
          <FolderField value={parent} onChange={setParent} title={uiText('选择导出位置')} testId="export-parent" />
          <Input
            style={{ marginTop: 8 }}
            prefix={uiText('文件夹名')}
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
            data-testid="export-folder"
          />
        </Form.Item>
      </Form>
      <Button
        type="primary"
        loading={busy}
        disabled={formats.length === 0}
        onClick={run_export}
        data-testid="export-run"
      >
        {uiText('导出')}
      </Button>
      {failure != null && (
        <Alert
          type="error"
          showIcon
          style={{ marginTop: 12, whiteSpace: 'pre-wrap' }}
          message={uiText('导出失败')}
          description={failure}
          data-testid="export-error"
        />
      )}
      <LogBox lines={log} />
      {results.length > 0 && (
        <Card size="small" style={{ marginTop: 12 }} data-testid="export-results">
          {results.map((r, i) => (
            <div key={i} className="row" style={{ gap: 8, padding: '4px 0' }}>
              <Tag color={r.ok ? 'success' : 'error'}>{r.ok ? uiText('成功') : uiText('失败')}</Tag>
              <b>{formatName(r.format)}</b>
              <span className="dim" style={{ flex: 1 }}>
                {r.note}
              </span>
              {r.path ? (
                <Button
                  size="small"
                  onClick={() => api.revealPath(r.path as string).catch((e) => message.error(errorText(e)))}
                >
                  {uiText('打开')}
                </Button>
              ) : null}
            </div>
          ))}
        </Card>
      )}
      {upload}
    </div>
  );
}
