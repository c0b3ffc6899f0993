import { useState } from 'react';
import {
  App as AntApp,
  Button,
  Card,
  Checkbox,
  Form,
  Input,
  InputNumber,
  Select,
  Space,
  Switch,
  Typography,
} from 'antd';
import { DeleteOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { prefs } from '../../prefs';
import { errorText, listenDesktop, type Unlisten } from '../../transport';
import type { ProjectInfo, RunRecord } from '../../types';
import { FolderField, LogBox } from './common';
import {
  appendLog,
  folderStamp,
  hoursValid,
  joinPath,
  readServiceForm,
  serviceConfig,
  storableServiceForm,
  streamName,
  type ServiceForm,
} from './deployRules';

export interface ServicePanelProps {
  run: RunRecord;
  project: ProjectInfo;
}

const num = (v: number | string | null, fallback: number) => (v == null || v === '' ? fallback : Number(v));

export default function ServicePanel({ run, project }: ServicePanelProps) {
  const { message, modal } = AntApp.useApp();
  const [form, setForm] = useState<ServiceForm>(() => readServiceForm(prefs.get('serviceForm', '{}')));
  const [parent, setParent] = useState(() => prefs.get('deployParent', ''));
  const stamp = () => uiText('{name}_推理服务_{time}', { name: project.name, time: folderStamp() });
  const [folder, setFolder] = useState(stamp);
  const [busy, setBusy] = useState(false);
  const [log, setLog] = useState<string[]>([]);
  const classes = Array.isArray(run.config?.classes) ? (run.config.classes as unknown[]).map(String) : [];

  const set = (patch: Partial<ServiceForm>) =>
    setForm((f) => {
      const next = { ...f, ...patch };
      prefs.set('serviceForm', storableServiceForm(next));
      return next;
    });
  const setStream = (i: number, patch: Partial<{ name: string; url: string }>) =>
    set({ streams: form.streams.map((s, k) => (k === i ? { ...s, ...patch } : s)) });

  const build = async () => {
    if (!parent.trim()) {
      message.warning(uiText('请选择存放位置'));
      return;
    }
    if (!hoursValid(form.hours)) {
      message.warning(uiText('生效时段格式：07:00-19:00'));
      return;
    }
    const config = serviceConfig(form);
    setBusy(true);
    setLog([]);
    prefs.set('deployParent', parent);
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<string>('deploy-log', ({ payload }) =>
        setLog((l) => appendLog(l, String(payload))),
      ).catch(() => null);
      const path = await api.buildService(run.id, config, joinPath(parent, folder));
      setFolder(stamp());
      modal.success({
        width: 560,
        title: uiText('推理服务包已生成'),
        content: (
          <div data-testid="service-done">
            <div style={{ wordBreak: 'break-all' }}>{path}</div>
            <Typography.Text type="secondary">
              {uiText(
                '整个文件夹拷到现场电脑：Windows 双击 run.bat，Linux 运行 sh run.sh。配置在 config.json，说明见 README.md。',
              )}
            </Typography.Text>
          </div>
        ),
        okText: uiText('打开文件夹'),
        onOk: () => {
          api.revealPath(path).catch((e) => message.error(errorText(e)));
        },
      });
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setBusy(false);
    }
  };

  return (
    <Form layout="vertical" style={{ maxWidth: 900 }} data-testid="service-panel">
      <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 12 }}>
        <Card size="small" title={uiText('视频流')}>
          {form.streams.map((s, i) => (
            <div key={i} className="row" style={{ gap: 8, marginBottom: 8, flexWrap: 'nowrap' }}>
              <Input
                style={{ width: 110 }}
                placeholder={uiText('名称')}
                value={s.name}
                onChange={(e) => setStream(i, { name: e.target.value })}
              />
              <Input
                placeholder={uiText('rtsp://… 或视频文件路径')}
                value={s.url}
                onChange={(e) => setStream(i, { url: e.target.value })}
                data-testid={`stream-url-${i}`}
              />
              <Button
                icon={<DeleteOutlined />}
                disabled={form.streams.length <= 1}
                onClick={() => set({ streams: form.streams.filter((_, k) => k !== i) })}
                aria-label="remove-stream"
              />
            </div>
          ))}
          <Button
            size="small"
            onClick={() => set({ streams: [...form.streams, { name: streamName(form.streams.length + 1), url: '' }] })}
          >
            {uiText('添加一路')}
          </Button>
          <Form.Item
            label={uiText('检测间隔（秒）')}
            extra={uiText('每路视频每隔多久检测一帧')}
            style={{ marginTop: 12 }}
          >
            <InputNumber
              min={0.1}
              max={60}
              step={0.5}
              value={form.interval}
              onChange={(v) => set({ interval: num(v, 1) })}
            />
          </Form.Item>
          <div className="dim">
            {uiText('需要只检测画面某个区域时，生成后在 config.json 里给视频流加 region，见 README。')}
          </div>
        </Card>
        <Card size="small" title={uiText('告警规则')}>
          <Form.Item label={uiText('告警类别')} extra={uiText('不选表示所有类别都告警')}>
            <Select
              mode="multiple"
              placeholder={uiText('全部类别')}
              value={form.labels}
              onChange={(v) => set({ labels: v })}
              options={classes.map((c) => ({ value: c, label: c }))}
            />
          </Form.Item>
          <Space wrap>
            <Form.Item label={uiText('置信度阈值')}>
              <InputNumber
                min={0.05}
                max={0.99}
                step={0.05}
                value={form.minScore}
                onChange={(v) => set({ minScore: num(v, 0.5) })}
              />
            </Form.Item>
            <Form.Item label={uiText('去重间隔（秒）')} tooltip={uiText('同一路视频同一类别，这段时间内只告警一次')}>
              <InputNumber min={0} max={86400} value={form.cooldown} onChange={(v) => set({ cooldown: num(v, 60) })} />
            </Form.Item>
            <Form.Item label={uiText('生效时段')}>
              <Input
                style={{ width: 130 }}
                placeholder={uiText('全天')}
                value={form.hours}
                onChange={(e) => set({ hours: e.target.value })}
                data-testid="service-hours"
              />
            </Form.Item>
          </Space>
          <Checkbox checked={form.saveImage} onChange={(e) => set({ saveImage: e.target.checked })}>
            {uiText('保存告警截图（带框）')}
          </Checkbox>
        </Card>
        <Card size="small" title={uiText('告警推送')}>
          <Form.Item label="HTTP Webhook" extra={uiText('告警时 POST JSON 到这个地址')}>
            <Input
              placeholder={uiText('例如 http://你的平台地址/api/alarm')}
              value={form.webhookUrl}
              onChange={(e) => set({ webhookUrl: e.target.value })}
            />
          </Form.Item>
          <Checkbox checked={form.webhookImage} onChange={(e) => set({ webhookImage: e.target.checked })}>
            {uiText('附带截图（base64）')}
          </Checkbox>
          <Form.Item label="MQTT" style={{ marginTop: 12 }}>
            <Space.Compact block>
              <Input
                placeholder={uiText('服务器地址（不填则不推送）')}
                value={form.mqttHost}
                onChange={(e) => set({ mqttHost: e.target.value })}
              />
              <InputNumber
                style={{ width: 90 }}
                value={form.mqttPort}
                onChange={(v) => set({ mqttPort: num(v, 1883) })}
              />
            </Space.Compact>
            <Input
              style={{ marginTop: 8 }}
              prefix={uiText('主题@@MQTT')}
              value={form.mqttTopic}
              onChange={(e) => set({ mqttTopic: e.target.value })}
            />
            <Space.Compact block style={{ marginTop: 8 }}>
              <Input
                placeholder={uiText('用户名（可选）')}
                value={form.mqttUser}
                onChange={(e) => set({ mqttUser: e.target.value })}
              />
              <Input.Password
                placeholder={uiText('密码（可选）')}
                value={form.mqttPass}
                onChange={(e) => set({ mqttPass: e.target.value })}
                data-testid="service-mqtt-pass"
              />
            </Space.Compact>
          </Form.Item>
        </Card>
        <Card size="small" title={uiText('服务')}>
          <Form.Item label={uiText('HTTP 接口端口')}>
            <InputNumber min={1} max={65535} value={form.port} onChange={(v) => set({ port: num(v, 8090) })} />
          </Form.Item>
          <Form.Item label={uiText('用显卡推理')} tooltip={uiText('需要现场电脑装 onnxruntime-gpu，否则自动用 CPU')}>
            <Switch checked={form.gpu} onChange={(v) => set({ gpu: v })} />
          </Form.Item>
          <Form.Item
            label={uiText('现场回流')}
            extra={uiText('模型拿不准的画面存到 reflux/，拷回来导入标注，模型越用越准')}
          >
            <Space wrap>
              <Switch checked={form.reflux} onChange={(v) => set({ reflux: v })} data-testid="service-reflux" />
              <span>{uiText('置信度在')}</span>
              <InputNumber
                size="small"
                min={0.05}
                max={0.95}
                step={0.05}
                disabled={!form.reflux}
                value={form.refluxLow}
                onChange={(v) => set({ refluxLow: num(v, 0.3) })}
              />
              <span>～</span>
              <InputNumber
                size="small"
                min={0.05}
                max={0.99}
                step={0.05}
                disabled={!form.reflux}
                value={form.refluxHigh}
                onChange={(v) => set({ refluxHigh: num(v, 0.5) })}
              />
              <span>{uiText('之间')}</span>
            </Space>
          </Form.Item>
        </Card>
      </div>
      <Card size="small" style={{ marginTop: 12 }}>
        <Form.Item label={uiText('生成到')} extra={parent ? joinPath(parent, folder) : undefined}>
          <FolderField
            value={parent}
            onChange={setParent}
            title={uiText('选择服务包存放位置')}
            testId="service-parent"
          />
          <Input
            style={{ marginTop: 8 }}
            prefix={uiText('文件夹名')}
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
            data-testid="service-folder"
          />
        </Form.Item>
        <Space wrap>
          <Button type="primary" loading={busy} onClick={build} data-testid="service-build">
            {uiText('生成推理服务包')}
          </Button>
          <span className="dim">{uiText('只依赖 onnxruntime、OpenCV、numpy，现场电脑不需要 PyTorch 和显卡')}</span>
        </Space>
        <LogBox lines={log} />
      </Card>
    </Form>
  );
}
