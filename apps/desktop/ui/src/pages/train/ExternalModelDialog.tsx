import { useEffect, useState } from 'react';
import { Alert, App as AntApp, Button, Checkbox, Form, Input, InputNumber, Modal, Select, Spin, Tooltip } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { openDialog } from '../../native';
import { errorText } from '../../transport';
import type { Label, OnnxDescription } from '../../types';
import {
  classNamesOf,
  defaultTicks,
  EXTERNAL_MODEL_KINDS,
  modelNameFromPath,
  outputsText,
  proposedSize,
  tickedCount,
  chosenClasses,
} from './external';

export interface ExternalModelDialogProps {
  open: boolean;
  onClose: () => void;
  onDone: (runId: number) => void;
}

export default function ExternalModelDialog({ open, onClose, onDone }: ExternalModelDialogProps) {
  const { message } = AntApp.useApp();
  const [path, setPath] = useState('');
  const [info, setInfo] = useState<OnnxDescription | null>(null);
  const [inspecting, setInspecting] = useState(false);
  const [name, setName] = useState('');
  const [kind, setKind] = useState('yolov8');
  const [classText, setClassText] = useState('');
  const [imgSize, setImgSize] = useState(640);
  const [labels, setLabels] = useState<Label[]>([]);
  const [ticked, setTicked] = useState<number[]>([]);
  const [importing, setImporting] = useState(false);

  useEffect(() => {
    if (!open) return;
    setPath('');
    setInfo(null);
    let gone = false;
    api.listLabels().then(
      (l) => !gone && setLabels(Array.isArray(l) ? l : []),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [open]);

  const labelNames = labels.map((l) => l.name);
  const names = classNamesOf(classText);
  const matches = new Set(labelNames);

  const choose = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({
        title: uiText('选择 ONNX 模型'),
        multiple: false,
        filters: [{ name: uiText('ONNX 模型'), extensions: ['onnx'] }],
      });
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    const one = Array.isArray(picked) ? (picked.length === 1 ? picked[0] : null) : picked;
    if (!one) return;
    setPath(one);
    setInfo(null);
    setInspecting(true);
    try {
      const d = await api.inspectOnnx(one);
      const classes = Array.isArray(d?.classes) ? d.classes.map(String) : [];
      setInfo(d);
      setKind(d.kind);
      setImgSize(proposedSize(d));
      setClassText(classes.join('\n'));
      setTicked(defaultTicks(classes, labelNames));
      setName(modelNameFromPath(one) || uiText('外部模型'));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setInspecting(false);
    }
  };

  const editClasses = (text: string) => {
    setClassText(text);
    setTicked(defaultTicks(classNamesOf(text), labelNames));
  };

  const canImport = info != null && names.length > 0 && tickedCount(ticked, names.length) > 0;

  const doImport = async () => {
    if (!path || !names.length || !canImport) return;
    setImporting(true);
    try {
      const id = await api.importOnnx(path, {
        name: name.trim() || uiText('外部模型'),
        kind,
        classes: names,
        imgSize,
        useClasses: chosenClasses(ticked, names.length),
      });
      message.success(uiText('已导入，可以在标注页用它预标注，或在评估页评估'));
      onDone(id);
      onClose();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setImporting(false);
    }
  };

  const classLabel =
    typeof info?.numClasses === 'number' && info.numClasses > 0
      ? uiText('类别名（每行一个，顺序要和模型一致；共 {n} 个，模型输出 {k} 类）', {
          n: names.length,
          k: info.numClasses,
        })
      : uiText('类别名（每行一个，顺序要和模型一致；共 {n} 个）', { n: names.length });

  return (
    <Modal
      open={open}
      title={uiText('导入外部模型（ONNX）')}
      width={640}
      okText={uiText('导入')}
      cancelText={uiText('取消')}
      onOk={doImport}
      onCancel={onClose}
      okButtonProps={{ disabled: !canImport, loading: importing }}
      destroyOnHidden
    >
      <p className="muted">
        {uiText(
          '在别处（比如 Ultralytics YOLO）训好的检测模型导出成 ONNX 后导进来，就能用它预标注、体检、评估和误报测试。',
        )}
      </p>
      <Button icon={<FolderOpenOutlined />} loading={inspecting} onClick={choose} data-testid="onnx-pick">
        {path ? uiText('换一个模型') : uiText('选择 .onnx 文件')}
      </Button>
      {path && (
        <div className="dim" style={{ fontSize: 12, wordBreak: 'break-all' }} data-testid="onnx-path">
          {path}
        </div>
      )}
      {inspecting && (
        <div style={{ textAlign: 'center', padding: 16 }}>
          <Spin />
        </div>
      )}
      {info && (
        <Form layout="vertical" size="small" style={{ marginTop: 12 }}>
          {info.note && <Alert type="info" message={info.note} style={{ marginBottom: 8 }} />}
          <div className="row" style={{ gap: 8, alignItems: 'flex-start', flexWrap: 'nowrap' }}>
            <Form.Item label={uiText('名称')} style={{ flex: 1 }}>
              <Input maxLength={60} value={name} onChange={(e) => setName(e.target.value)} data-testid="onnx-name" />
            </Form.Item>
            <Form.Item
              label={<Tooltip title={uiText('已按模型输出自动识别，不对的话手动改')}>{uiText('格式')}</Tooltip>}
            >
              <Select
                style={{ width: 230 }}
                value={kind}
                onChange={setKind}
                options={EXTERNAL_MODEL_KINDS.map((k) => ({ value: k.value, label: uiText(k.label) }))}
              />
            </Form.Item>
            <Form.Item label={uiText('输入尺寸')}>
              <InputNumber
                style={{ width: 100 }}
                min={32}
                max={4096}
                step={32}
                value={imgSize}
                onChange={(v) => setImgSize(v == null ? 640 : Number(v))}
              />
            </Form.Item>
          </div>
          <div className="dim" style={{ fontSize: 12, marginBottom: 8 }}>
            {uiText('输出：{list}', { list: outputsText(info.outputs) })}
          </div>
          <Form.Item label={classLabel} help={uiText('改成项目里的类别名就能对应上，比如把 person 改成「人」')}>
            <Input.TextArea
              rows={6}
              value={classText}
              onChange={(e) => editClasses(e.target.value)}
              data-testid="onnx-classes"
            />
          </Form.Item>
          <Form.Item
            label={uiText('要用的类别')}
            help={uiText('没勾的类别预标注时不会加进来；和项目同名的类别默认勾上')}
          >
            <div style={{ maxHeight: 140, overflow: 'auto' }} data-testid="onnx-ticks">
              {names.map((n, i) => (
                <div key={i}>
                  <Checkbox
                    checked={ticked.includes(i)}
                    onChange={(e) =>
                      setTicked((t) => (e.target.checked ? [...t.filter((x) => x !== i), i] : t.filter((x) => x !== i)))
                    }
                  >
                    {n}
                    {matches.has(n) ? ' ✓' : ''}
                  </Checkbox>
                </div>
              ))}
            </div>
          </Form.Item>
        </Form>
      )}
    </Modal>
  );
}
