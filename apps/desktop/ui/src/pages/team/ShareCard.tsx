// The sharing card: the options while stopped, the addresses, who is online and the live switches
// while running.
import { Alert, Button, Card, Checkbox, Input, InputNumber, Radio, Space, Switch, Tag, Typography } from 'antd';
import { uiText } from '../../i18n';
import { platformEnabled } from '../../platform';
import { useTypingGuard } from '../../typingGuard';
import type { ShareOptions, ShareStatus } from '../../types';
import { DEFAULT_PORT, modeName, plainRelayAddress, showVistary } from './shareRules';

type Flag = 'allowAi' | 'membersEditLabels' | 'watermark';

const MODE_TEXTS: Record<ShareOptions['mode'], string> = {
  lan: '成员和你在同一个局域网（同一个公司网络、同一个 Wi-Fi），速度最快，数据不出公司。',
  relay:
    '成员在外网（外包、在家办公）。需要一台你们自己的云服务器装上 Tagloom 中转服务（仓库 relay/ 文件夹，有部署说明），数据只经过你们自己的服务器。',
  vistary: '成员在外网，又没有自己的服务器时用。用你的澄眺 AI 账号（设置里的 API Key）连澄眺的中转服务器。',
};

interface ShareCardProps {
  status: ShareStatus;
  options: ShareOptions;
  onlineCount: number;
  starting: boolean;
  onEdit: (options: ShareOptions) => void;
  onLiveChange: (flag: Flag, on: boolean) => void;
  // Called once the keys typed into the options have all arrived: it reads the options then.
  onStart: () => void;
  onStop: () => void;
}

function PlainRelayWarning() {
  return (
    <Alert
      type="warning"
      showIcon
      data-testid="relay-plain-warning"
      message={uiText(
        '中转地址没有加密（http:// 或 ws://），图片、标注和成员的密码会明文经过网络，建议用 https:// 地址。填了密钥时，这种地址只能连本机上的中转。',
      )}
    />
  );
}

function Copyable({ text }: { text: string }) {
  return (
    <Typography.Text strong copyable data-testid="share-url">
      {text}
    </Typography.Text>
  );
}

export function ShareCard(props: ShareCardProps) {
  const { status } = props;
  return (
    <Card size="small" title={uiText('共享')} style={{ marginTop: 16 }} data-card="share">
      {status.running ? <Running {...props} /> : <Stopped {...props} />}
    </Card>
  );
}

function Running({ status, options, onlineCount, onLiveChange, onStop }: ShareCardProps) {
  const mode = status.options?.mode ?? options.mode;
  const relay = status.relay;
  return (
    <Space direction="vertical" size={10} style={{ width: '100%' }}>
      <Space wrap>
        <Tag color="green">{uiText('协作中')}</Tag>
        <span className="muted" data-testid="share-summary">
          {modeName(mode)} · {uiText('{n} 人在线', { n: onlineCount })}
        </span>
        <Button size="small" danger onClick={onStop} data-testid="share-stop">
          {uiText('停止协作')}
        </Button>
      </Space>
      {mode !== 'lan' && (
        <Space wrap data-testid="share-public">
          <span className="muted">{uiText('外网地址：')}</span>
          {relay?.state === 'online' ? (
            <Copyable text={relay.url ?? ''} />
          ) : relay?.state === 'error' ? (
            <Tag color="red">{relay.error}</Tag>
          ) : (
            <Tag color="processing">{uiText('正在连接中转服务器…')}</Tag>
          )}
        </Space>
      )}
      {plainRelayAddress(mode, status.options?.relayUrl ?? options.relayUrl) && <PlainRelayWarning />}
      {(status.signInHeld ?? []).map((h) => (
        <Alert
          key={h.memberId}
          type="warning"
          showIcon
          data-testid="share-sign-in-held"
          message={uiText(
            '有人在反复尝试登录「{name}」（未通过 {n} 次）。出过错的地址和经中转的登录要等一会儿才能再试，没出过错的电脑照常登录。',
            { name: h.name, n: h.tries },
          )}
        />
      ))}
      <Space wrap size={16}>
        <span className="muted">{uiText('局域网地址：')}</span>
        {(status.lanUrls ?? []).map((u) => (
          <Copyable key={u} text={u} />
        ))}
      </Space>
      <div className="dim" style={{ fontSize: 12 }}>
        {uiText(
          '把地址和各自的账号密码发给成员，用 Chrome / Edge 打开即可，不用装软件。如果这台电脑开着防火墙（ufw 或 firewalld），请放行端口 {port}。',
          { port: options.port },
        )}
      </div>
      <Space wrap size={16}>
        {(
          [
            ['allowAi', uiText('成员可用 AI 辅助')],
            ['membersEditLabels', uiText('成员可改类别')],
            ['watermark', uiText('水印')],
          ] as [Flag, string][]
        ).map(([flag, label]) => (
          <label key={flag} style={{ display: 'inline-flex', gap: 6, alignItems: 'center' }}>
            <Switch size="small" checked={options[flag]} onChange={(on) => onLiveChange(flag, on)} data-flag={flag} />
            {label}
          </label>
        ))}
      </Space>
    </Space>
  );
}

function Stopped({ options, starting, onEdit, onStart }: ShareCardProps) {
  const set = (patch: Partial<ShareOptions>) => onEdit({ ...options, ...patch });
  const typing = useTypingGuard();
  return (
    <Space direction="vertical" size={12} style={{ width: '100%' }}>
      <Radio.Group value={options.mode} onChange={(e) => set({ mode: e.target.value })} data-testid="share-mode">
        <Radio value="lan">{uiText('局域网')}</Radio>
        <Radio value="relay">{uiText('在线 · 自建中转')}</Radio>
        {showVistary(platformEnabled(), options.mode) && <Radio value="vistary">{uiText('在线 · 澄眺官方中转')}</Radio>}
      </Radio.Group>
      <div className="muted" style={{ fontSize: 12 }}>
        {uiText(MODE_TEXTS[options.mode] ?? MODE_TEXTS.lan)}
      </div>
      {options.mode === 'vistary' && (
        <Alert
          type="warning"
          showIcon
          message={uiText(
            '经过澄眺官方中转时，成员看到的图片和标注会经过澄眺平台的服务器转发（只转发、不保存）。数据敏感的项目请用局域网或自建中转。',
          )}
        />
      )}
      <Space wrap>
        <Input
          style={{ width: 220 }}
          prefix={uiText('你的名字')}
          // The stored default is shown in the interface's language and stays the default.
          value={options.hostName === '管理员' ? uiText('管理员') : options.hostName}
          onChange={(e) => set({ hostName: e.target.value })}
          data-testid="share-host"
        />
        <InputNumber
          style={{ width: 160 }}
          prefix={uiText('端口')}
          min={1024}
          max={65535}
          value={options.port}
          onChange={(v) => set({ port: typeof v === 'number' ? v : DEFAULT_PORT })}
          data-testid="share-port"
        />
      </Space>
      {options.mode === 'relay' && (
        <Space wrap>
          <Input
            style={{ width: 380 }}
            prefix={uiText('中转地址')}
            placeholder="https://relay.example.com/"
            value={options.relayUrl}
            onChange={(e) => set({ relayUrl: e.target.value })}
          />
          <Input.Password
            style={{ width: 300 }}
            prefix={uiText('密钥')}
            placeholder={uiText('部署中转时设的 --secret')}
            value={options.relaySecret}
            onChange={(e) => set({ relaySecret: e.target.value })}
          />
        </Space>
      )}
      {plainRelayAddress(options.mode, options.relayUrl) && <PlainRelayWarning />}
      {options.mode === 'vistary' && (
        <Input
          style={{ width: 460 }}
          prefix={uiText('官方中转地址')}
          value={options.vistaryRelayUrl}
          onChange={(e) => set({ vistaryRelayUrl: e.target.value })}
        />
      )}
      <Space direction="vertical" size={4}>
        <Checkbox checked={options.allowAi} onChange={(e) => set({ allowAi: e.target.checked })}>
          {uiText(
            '成员可以用 AI 辅助（SAM 智能选取、模型预标注、文本提示，都在你的电脑上算；和 AI 聊识别规则会用你的澄眺额度）',
          )}
        </Checkbox>
        <Checkbox checked={options.membersEditLabels} onChange={(e) => set({ membersEditLabels: e.target.checked })}>
          {uiText('成员可以新增、修改类别和识别说明（删除类别只有你能做）')}
        </Checkbox>
        <Checkbox checked={options.watermark} onChange={(e) => set({ watermark: e.target.checked })}>
          {uiText('成员的画面叠加带他名字的水印（防截图外传，适合外包）')}
        </Checkbox>
      </Space>
      <Button
        type="primary"
        loading={starting}
        {...typing.button}
        onClick={() => void typing.settled().then(onStart)}
        data-testid="share-start"
      >
        {uiText('开启协作')}
      </Button>
    </Space>
  );
}
