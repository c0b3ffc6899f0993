import { useMemo, useRef, useState } from 'react';
import {
  App as AntApp,
  Button,
  Card,
  Checkbox,
  Input,
  InputNumber,
  Modal,
  Popconfirm,
  Radio,
  Segmented,
  Select,
  Space,
  Table,
  Tag,
  Tooltip,
} from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { CheckOutlined, CopyOutlined, DownloadOutlined, ReloadOutlined } from '@ant-design/icons';
import { api, ROLE_NAMES } from '../../api';
import { listText, uiLocale, uiText } from '../../i18n';
import { saveDialog } from '../../native';
import { appStore } from '../../store';
import { useTypingGuard } from '../../typingGuard';
import { errorText } from '../../transport';
import type { ActivityRow, AssignOptions, Member, MemberStats, PresenceEntry, ProjectInfo, Role } from '../../types';
import {
  accountText,
  actionLabel,
  activityDetail,
  copyText,
  csvFileName,
  passRate,
  PERIOD_END,
  PERIODS,
  randomPassword,
  workTime,
  type Period,
} from './teamRules';

const roleName = (role: string) => ROLE_NAMES[role as Role] ?? role;

const ROLE_OPTIONS = () => [
  { value: 'annotator', label: ROLE_NAMES.annotator },
  { value: 'reviewer', label: ROLE_NAMES.reviewer },
];

function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <Button
      size="small"
      type="text"
      data-testid="copy-account"
      icon={done ? <CheckOutlined /> : <CopyOutlined />}
      onClick={() => copyText(text, () => setDone(true))}
    />
  );
}

// ---------- members ----------

interface MembersCardProps {
  members: Member[];
  online: Map<number, PresenceEntry>;
  refresh: () => void;
}

export function MembersCard({ members, online, refresh }: MembersCardProps) {
  const { message, modal } = AntApp.useApp();
  const [name, setName] = useState('');
  const [role, setRole] = useState<Role>('annotator');
  const [password, setPassword] = useState(() => randomPassword());
  const [reset, setReset] = useState<{ member: Member; password: string; busy: boolean } | null>(null);
  const typing = useTypingGuard();
  // The texts as last drawn, read once the keys have stopped: the click's own copies may be older.
  const typed = useRef({ name, password });
  typed.current = { name, password };

  const add = async () => {
    await typing.settled();
    const { name, password } = typed.current;
    const trimmed = name.trim();
    if (!trimmed) {
      message.warning(uiText('请填名字'));
      return;
    }
    try {
      const m = await api.teamAddMember(trimmed, role, password);
      const account = accountText(m.name, password);
      modal.success({
        title: uiText('已添加{role}「{name}」', { role: roleName(m.role), name: m.name }),
        content: (
          <div className="team-account">
            <div>{uiText('把下面的账号密码和访问地址发给他（密码只显示这一次，忘了可以重设）：')}</div>
            <code>{account}</code>
            <CopyButton text={account} />
          </div>
        ),
      });
      setName('');
      setPassword(randomPassword());
      refresh();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const update = async (m: Member, patch: { role?: Role; disabled?: boolean }) => {
    try {
      await api.teamUpdateMember(m.id, patch);
      refresh();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const confirmReset = async () => {
    if (!reset) return;
    const { member, password: pw } = reset;
    setReset({ ...reset, busy: true });
    try {
      await api.teamUpdateMember(member.id, { password: pw });
    } catch {
      setReset({ member, password: pw, busy: false });
      return;
    }
    setReset(null);
    copyText(accountText(member.name, pw), () => message.success(uiText('已复制新的账号密码')));
  };

  const takeBack = async (m: Member) => {
    try {
      const n = await api.teamUnassign(m.id, true);
      message.success(uiText('收回了 {n} 张', { n }));
      refresh();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const remove = async (m: Member) => {
    try {
      await api.teamDeleteMember(m.id);
      refresh();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const columns: ColumnsType<Member> = [
    {
      title: uiText('名字'),
      key: 'name',
      render: (_, m) => (
        <span>
          {online.has(m.id) ? <span className="presence-dot" /> : null}
          <span style={m.disabled ? { opacity: 0.5 } : undefined}>{m.name}</span>
          {m.disabled ? <Tag style={{ marginLeft: 8 }}>{uiText('已停用')}</Tag> : null}
        </span>
      ),
    },
    {
      title: uiText('角色'),
      key: 'role',
      width: 110,
      render: (_, m) => (
        <Select
          size="small"
          variant="borderless"
          value={m.role}
          options={ROLE_OPTIONS()}
          onChange={(v: Role) => update(m, { role: v })}
          data-testid={`role-${m.id}`}
        />
      ),
    },
    {
      title: uiText('在线'),
      key: 'online',
      width: 140,
      render: (_, m) => {
        const p = online.get(m.id);
        if (p && p.imageId != null) {
          const id = p.imageId;
          return <a onClick={() => appStore.getState().annotateImage(id)}>{uiText('在看图 #{id}', { id })}</a>;
        }
        if (p) return <span className="muted">{uiText('在线')}</span>;
        return <span className="dim">{uiText('离线')}</span>;
      },
    },
    {
      title: uiText('任务'),
      key: 'task',
      width: 200,
      render: (_, m) =>
        m.role === 'reviewer' ? (
          <span className="dim">{uiText('看全部图')}</span>
        ) : (
          <span>
            {uiText('分配 {assigned} · 已交 {done}', { assigned: m.assigned, done: m.done })}
            {m.rejected > 0 ? (
              <Tag color="warning" style={{ marginLeft: 6 }}>
                {uiText('打回 {n}', { n: m.rejected })}
              </Tag>
            ) : null}
          </span>
        ),
    },
    {
      title: '',
      key: 'actions',
      width: 250,
      render: (_, m) => (
        <Space size={0} wrap>
          <Button
            type="link"
            size="small"
            onClick={() => setReset({ member: m, password: randomPassword(), busy: false })}
          >
            {uiText('重设密码')}
          </Button>
          <Button type="link" size="small" onClick={() => update(m, { disabled: !m.disabled })}>
            {m.disabled ? uiText('启用') : uiText('停用')}
          </Button>
          {m.assigned > m.done ? (
            <Popconfirm
              title={uiText('收回他还没交的图？')}
              description={uiText('收回的图变成未分配，可以再分给别人。')}
              onConfirm={() => takeBack(m)}
            >
              <Button type="link" size="small">
                {uiText('收回任务')}
              </Button>
            </Popconfirm>
          ) : null}
          <Popconfirm
            title={uiText('删除「{name}」？', { name: m.name })}
            description={uiText('他没做完的图会收回；已经标的标注和记录保留。')}
            okButtonProps={{ danger: true }}
            onConfirm={() => remove(m)}
          >
            <Button type="link" size="small" danger>
              {uiText('删除')}
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  return (
    <Card
      size="small"
      className="team-card"
      data-card="members"
      title={uiText('成员（{n}）', { n: members.length })}
      extra={<Button size="small" icon={<ReloadOutlined />} onClick={refresh} data-testid="team-reload" />}
      style={{ marginTop: 16 }}
    >
      <div className="row" style={{ marginTop: 12 }}>
        <Input
          style={{ width: 200 }}
          placeholder={uiText('名字（登录用）')}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onPressEnter={add}
          data-testid="new-member-name"
        />
        <Select
          style={{ width: 130 }}
          value={role}
          options={ROLE_OPTIONS()}
          onChange={(v: Role) => setRole(v)}
          data-testid="new-member-role"
        />
        <Input
          style={{ width: 230 }}
          prefix={uiText('密码')}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          data-testid="new-member-password"
          suffix={
            <Tooltip title={uiText('换一个随机密码')}>
              <ReloadOutlined data-testid="new-password" onClick={() => setPassword(randomPassword())} />
            </Tooltip>
          }
        />
        <Button {...typing.button} onClick={add} data-testid="add-member">
          {uiText('添加')}
        </Button>
      </div>
      <div className="dim" style={{ fontSize: 12, margin: '8px 0' }}>
        {uiText('标注员只能看到、修改分给自己的图；审核员能看全部图，负责审核通过或打回。你自己是管理员。')}
      </div>
      <Table<Member>
        size="small"
        rowKey="id"
        pagination={false}
        columns={columns}
        dataSource={members}
        locale={{ emptyText: uiText('还没有成员，在上面添加') }}
      />
      <Modal
        open={reset != null}
        title={reset ? uiText('重设「{name}」的密码？', { name: reset.member.name }) : ''}
        okText={uiText('重设并复制')}
        cancelText={uiText('取消')}
        confirmLoading={reset?.busy ?? false}
        onOk={confirmReset}
        onCancel={() => setReset(null)}
        destroyOnHidden
      >
        {reset ? (
          <div>
            {uiText('新密码：')}
            <code data-testid="reset-password">{reset.password}</code>
            <div className="dim" style={{ marginTop: 8 }}>
              {uiText('确定后他会被退出登录，需要用新密码重新登录。')}
            </div>
          </div>
        ) : null}
      </Modal>
    </Card>
  );
}

// ---------- assignment ----------

export function AssignCard({ members, refresh }: { members: Member[]; refresh: () => void }) {
  const { message } = AntApp.useApp();
  const assignable = useMemo(() => members.filter((m) => !m.disabled && m.role === 'annotator'), [members]);
  const [chosen, setChosen] = useState<number[]>([]);
  const [scope, setScope] = useState<AssignOptions['scope']>('unassigned');
  const [perPerson, setPerPerson] = useState<number | null>(null);
  const picked = chosen.filter((id) => assignable.some((m) => m.id === id));

  const assign = async () => {
    try {
      const r = await api.teamAssign({ memberIds: picked, scope, perPerson });
      const list = listText(r.map((x) => uiText('{name} {count} 张', { name: x.name, count: x.count })));
      message.success(uiText('已分配：{list}', { list }));
      refresh();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  return (
    <Card size="small" className="team-card" data-card="assign" title={uiText('分配任务')} style={{ marginTop: 16 }}>
      <Space direction="vertical" style={{ width: '100%' }}>
        <Select
          mode="multiple"
          style={{ width: '100%' }}
          placeholder={uiText('选择标注员')}
          value={picked}
          onChange={(v: number[]) => setChosen(v)}
          options={assignable.map((m) => ({
            value: m.id,
            label: uiText('{name}（已分配 {n}）', { name: m.name, n: m.assigned }),
          }))}
          data-testid="assign-members"
        />
        <Radio.Group value={scope} onChange={(e) => setScope(e.target.value)}>
          <Radio value="unassigned">{uiText('还没分给人的未标注图')}</Radio>
          <Radio value="todo">{uiText('全部未标注图（已分配的重新分）')}</Radio>
          <Radio value="unreviewed">{uiText('未审核的图（未标注 + 已标注）')}</Radio>
        </Radio.Group>
        <div className="row">
          <InputNumber
            style={{ width: 300 }}
            min={1}
            precision={0}
            prefix={uiText('每人')}
            suffix={uiText('张')}
            placeholder={uiText('不填就平均分完')}
            value={perPerson}
            onChange={(v) => setPerPerson(typeof v === 'number' ? v : null)}
            data-testid="assign-per-person"
          />
          <Button type="primary" disabled={picked.length === 0} onClick={assign} data-testid="assign-go">
            {uiText('分配')}
          </Button>
          <Button type="link" size="small" onClick={() => setChosen(assignable.map((m) => m.id))}>
            {uiText('选全部标注员')}
          </Button>
        </div>
        <div className="dim" style={{ fontSize: 12 }}>
          {uiText('按图片顺序连续分，视频的连续帧会分给同一个人。分配后成员刷新列表就能看到。')}
        </div>
      </Space>
    </Card>
  );
}

// ---------- progress and workload ----------

interface StatsCardProps {
  project: ProjectInfo;
  stats: MemberStats[];
  period: Period;
  from: number;
  onPeriod: (p: Period) => void;
}

export function StatsCard({ project, stats, period, from, onPeriod }: StatsCardProps) {
  const { message } = AntApp.useApp();
  const exportCsv = async () => {
    try {
      const path = await saveDialog({
        title: uiText('导出工作量统计'),
        defaultPath: csvFileName(project.name),
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
      if (!path) return;
      await api.teamExportCsv(from, PERIOD_END, path);
      message.success(uiText('已导出，可以用 Excel 打开'));
    } catch (e) {
      message.error(errorText(e));
    }
  };
  const columns: ColumnsType<MemberStats> = [
    { title: uiText('成员'), dataIndex: 'name', key: 'name' },
    { title: uiText('角色'), key: 'role', width: 80, render: (_, s) => roleName(s.role) },
    { title: uiText('分配'), dataIndex: 'assigned', key: 'assigned', width: 70 },
    { title: uiText('提交张数'), dataIndex: 'submitted', key: 'submitted', width: 90 },
    { title: uiText('标注对象'), dataIndex: 'objects', key: 'objects', width: 90 },
    { title: uiText('被通过'), dataIndex: 'passed', key: 'passed', width: 80 },
    { title: uiText('被打回'), dataIndex: 'rejected', key: 'rejected', width: 80 },
    { title: uiText('通过率'), key: 'rate', width: 80, render: (_, s) => passRate(s.passed, s.rejected) },
    { title: uiText('审核次数'), dataIndex: 'reviews', key: 'reviews', width: 90 },
    { title: uiText('工作时长'), key: 'active', width: 100, render: (_, s) => workTime(s.activeSecs) },
  ];
  return (
    <Card
      size="small"
      className="team-card"
      data-card="stats"
      title={uiText('进度与工作量')}
      style={{ marginTop: 16 }}
      extra={
        <Space>
          <Segmented
            size="small"
            value={period}
            onChange={(v) => onPeriod(v as Period)}
            options={PERIODS.map((p) => ({ value: p.value, label: uiText(p.label) }))}
            data-testid="stats-period"
          />
          <Button size="small" icon={<DownloadOutlined />} onClick={exportCsv} data-testid="export-csv">
            {uiText('导出 CSV')}
          </Button>
        </Space>
      }
    >
      <Table<MemberStats>
        size="small"
        rowKey="memberId"
        pagination={false}
        // Nine counts side by side: in longer languages the headers outgrow the card, and the
        // table then scrolls inside it instead of running off its edge.
        scroll={{ x: 'max-content' }}
        columns={columns}
        dataSource={stats}
        locale={{ emptyText: uiText('这段时间还没有记录') }}
      />
      <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
        {uiText('工作时长按两次操作间隔不超过 5 分钟累加估算。计件结算可以导出 CSV 用 Excel 处理。')}
      </div>
    </Card>
  );
}

// ---------- activity log ----------

export function ActivityCard({
  activity,
  withSaves,
  onWithSaves,
}: {
  activity: ActivityRow[];
  withSaves: boolean;
  onWithSaves: (v: boolean) => void;
}) {
  const columns: ColumnsType<ActivityRow> = [
    {
      title: uiText('时间'),
      key: 'time',
      width: 170,
      render: (_, r) => new Date(r.time * 1000).toLocaleString(uiLocale()),
    },
    { title: uiText('成员'), dataIndex: 'member', key: 'member', width: 120 },
    { title: uiText('操作'), key: 'action', width: 100, render: (_, r) => actionLabel(r.action) },
    {
      title: uiText('图片'),
      key: 'image',
      width: 90,
      render: (_, r) => {
        const id = r.imageId;
        return id != null ? <a onClick={() => appStore.getState().annotateImage(id)}>#{id}</a> : null;
      },
    },
    {
      title: uiText('说明'),
      key: 'detail',
      render: (_, r) => activityDetail(r),
    },
  ];
  return (
    <Card
      size="small"
      className="team-card"
      data-card="activity"
      title={uiText('操作记录')}
      style={{ marginTop: 16 }}
      extra={
        <Checkbox checked={withSaves} onChange={(e) => onWithSaves(e.target.checked)} data-testid="with-saves">
          {uiText('包含每次自动保存')}
        </Checkbox>
      }
    >
      <Table<ActivityRow>
        size="small"
        rowKey="id"
        columns={columns}
        dataSource={activity}
        pagination={{ pageSize: 15, size: 'small', showSizeChanger: false }}
        locale={{ emptyText: uiText('还没有记录') }}
      />
    </Card>
  );
}
