import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { App as AntApp, Button, Empty, Form, Input, Modal, Progress, Radio, Space, Tag, Tooltip } from 'antd';
import {
  CheckOutlined,
  CloseOutlined,
  DeleteOutlined,
  FolderOpenOutlined,
  PlusOutlined,
  ReadOutlined,
} from '@ant-design/icons';
import { api, TASK_TYPES, taskName } from '../api';
import { uiLanguage, uiText } from '../i18n';
import { pickFolder } from '../native';
import { prefs } from '../prefs';
import { appStore } from '../store';
import { errorText } from '../transport';
import type { ProjectSummary, RecentProject, TaskType } from '../types';
import { guideUrl, percent, relativeTime } from './dataRules';

export const MAKER_SITE: string = __TAGLOOM_MAKER_SITE__;

interface GuideProps {
  hasProjects: boolean;
  onNewProject: () => void;
}

interface GuideStepInfo {
  title: string;
  desc: string;
  done: boolean;
  action?: ReactNode;
}

function GettingStarted({ hasProjects, onNewProject }: GuideProps) {
  const [hidden, setHidden] = useState(() => prefs.get('guideHidden', '0') === '1');
  const [ready, setReady] = useState(false);

  useEffect(() => {
    if (hidden) return;
    let alive = true;
    setReady(false);
    api.envStatus(false).then(
      (s) => alive && setReady(s?.ready === true),
      () => alive && setReady(false),
    );
    return () => {
      alive = false;
    };
  }, [hidden]);

  if (hidden) {
    return (
      <div style={{ textAlign: 'right', marginBottom: 8 }}>
        <Button
          size="small"
          type="link"
          onClick={() => {
            prefs.set('guideHidden', '0');
            setHidden(false);
          }}
        >
          {uiText('显示新手引导')}
        </Button>
      </div>
    );
  }

  const steps: GuideStepInfo[] = [
    {
      title: uiText('装训练环境'),
      desc: ready ? uiText('已装好') : uiText('设置页一键安装；只标注可以跳过'),
      done: ready,
      action: (
        <Button size="small" onClick={() => appStore.getState().setPage('settings')}>
          {uiText('去设置')}
        </Button>
      ),
    },
    {
      title: uiText('新建项目'),
      desc: uiText('选任务类型：检测、分割、分类、关键点'),
      done: hasProjects,
      action: (
        <Button size="small" type="primary" onClick={onNewProject}>
          {uiText('新建项目')}
        </Button>
      ),
    },
    { title: uiText('导入图片'), desc: uiText('图片、文件夹、视频抽帧、摄像头采集，或导入已有数据集'), done: false },
    {
      title: uiText('标一小批'),
      desc: uiText('先标几十到一两百张；SAM 点一下出轮廓，文本提示自动找目标'),
      done: false,
    },
    { title: uiText('训练'), desc: uiText('检测推荐 YOLOX-S，训 50 轮以上'), done: false },
    { title: uiText('预标注和部署'), desc: uiText('用训好的模型预标注剩下的图，评估后导出部署'), done: false },
  ];
  const current = steps.findIndex((s) => !s.done);

  return (
    <div className="card guide" style={{ marginBottom: 16 }}>
      <div className="row" style={{ justifyContent: 'space-between', alignItems: 'flex-start', marginBottom: 12 }}>
        <div>
          <div style={{ fontSize: 15 }}>{uiText('第一次用？跟着这六步走一遍')}</div>
          <div className="dim" style={{ fontSize: 12 }}>
            {uiText('标一小批 → 训练 → 用模型预标注剩下的 → 再训，越标越快')}
          </div>
        </div>
        <Space>
          <Button
            size="small"
            icon={<ReadOutlined />}
            onClick={() => api.openUrl(guideUrl(MAKER_SITE, uiLanguage())).catch(() => {})}
          >
            {uiText('看使用教程')}
          </Button>
          <Button
            size="small"
            type="text"
            icon={<CloseOutlined />}
            title={uiText('不再显示')}
            onClick={() => {
              prefs.set('guideHidden', '1');
              setHidden(true);
            }}
          />
        </Space>
      </div>
      <div
        className="guide-steps"
        style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(190px, 1fr))', gap: 10 }}
      >
        {steps.map((s, i) => (
          <div key={i} className={'guide-step' + (s.done ? ' done' : i === current ? ' cur' : '')}>
            <span className="n">{s.done ? <CheckOutlined /> : i + 1}</span>
            <div className="tt">{s.title}</div>
            <div className="dd">{s.desc}</div>
            {!s.done && s.action ? <div style={{ marginTop: 6 }}>{s.action}</div> : null}
          </div>
        ))}
      </div>
    </div>
  );
}

interface NewProjectProps {
  open: boolean;
  onClose: () => void;
}

interface NewProjectForm {
  name: string;
  parent: string;
  task: TaskType;
}

export function NewProjectDialog({ open, onClose }: NewProjectProps) {
  const { message } = AntApp.useApp();
  const [form] = Form.useForm<NewProjectForm>();
  const [busy, setBusy] = useState(false);

  const browse = async () => {
    try {
      const dir = await pickFolder(uiText('选择项目存放位置'));
      if (dir) form.setFieldValue('parent', dir);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const create = async () => {
    let v: NewProjectForm;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setBusy(true);
    try {
      const p = await api.createProject(v.parent, v.name, v.task);
      prefs.set('lastParent', v.parent);
      message.success(uiText('项目「{name}」已创建', { name: p.name }));
      onClose();
      form.resetFields();
      appStore.getState().setProject(p);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title={uiText('新建项目')}
      open={open}
      okText={uiText('创建')}
      cancelText={uiText('取消')}
      confirmLoading={busy}
      width={560}
      destroyOnHidden
      onOk={create}
      onCancel={onClose}
    >
      <Form
        form={form}
        layout="vertical"
        requiredMark={false}
        style={{ marginTop: 16 }}
        initialValues={{ task: 'detect', parent: prefs.get('lastParent', ''), name: '' }}
      >
        <Form.Item label={uiText('项目名')} name="name" rules={[{ required: true, message: uiText('请输入项目名') }]}>
          <Input autoFocus maxLength={60} placeholder={uiText('例如：工地安全帽检测')} />
        </Form.Item>
        <Form.Item label={uiText('存放位置')} required>
          <Space.Compact style={{ width: '100%' }}>
            <Form.Item name="parent" noStyle rules={[{ required: true, message: uiText('请选择存放位置') }]}>
              <Input placeholder={uiText('项目会建在这个文件夹下')} />
            </Form.Item>
            <Button icon={<FolderOpenOutlined />} onClick={browse}>
              {uiText('浏览')}
            </Button>
          </Space.Compact>
        </Form.Item>
        <Form.Item label={uiText('任务类型')} name="task" extra={uiText('创建后不能修改。')}>
          <Radio.Group style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
            {TASK_TYPES.map((t) => (
              <Radio key={t.value} value={t.value}>
                <b>{t.name}</b>
                <span className="muted"> · {t.description}</span>
              </Radio>
            ))}
          </Radio.Group>
        </Form.Item>
      </Form>
    </Modal>
  );
}

function ProjectCard({
  entry,
  summary,
  onOpen,
  onRemove,
}: {
  entry: RecentProject;
  summary: ProjectSummary | undefined;
  onOpen: () => void;
  onRemove: () => void;
}) {
  return (
    <div
      className={entry.exists ? 'card click' : 'card'}
      style={entry.exists ? undefined : { opacity: 0.6 }}
      data-path={entry.path}
      onClick={entry.exists ? onOpen : undefined}
    >
      {summary?.cover ? (
        <img
          src={summary.cover}
          alt=""
          draggable={false}
          style={{
            width: '100%',
            height: 120,
            objectFit: 'cover',
            borderRadius: 6,
            marginBottom: 10,
            background: 'var(--thumb-bg)',
            display: 'block',
          }}
        />
      ) : null}
      <div className="row" style={{ justifyContent: 'space-between', flexWrap: 'nowrap' }}>
        <b style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{entry.name}</b>
        <Tooltip title={uiText('从列表移除（不会删除文件）')}>
          <Button
            size="small"
            type="text"
            icon={<DeleteOutlined />}
            aria-label="remove"
            onClick={(e) => {
              e.stopPropagation();
              onRemove();
            }}
          />
        </Tooltip>
      </div>
      <div style={{ margin: '6px 0' }}>
        <Tag>{taskName(entry.task)}</Tag>
        {entry.exists ? null : <Tag color="error">{uiText('找不到文件夹')}</Tag>}
      </div>
      {summary ? (
        <div className="summary">
          <div className="row" style={{ justifyContent: 'space-between', fontSize: 12 }}>
            <span className="muted">
              {uiText('{images} 张图，已标 {labeled} 张', { images: summary.images, labeled: summary.labeled })}
            </span>
            {summary.runs > 0 ? (
              <span>{uiText('训练过 {n} 次', { n: summary.runs })}</span>
            ) : (
              <span className="dim">{uiText('还没训练')}</span>
            )}
          </div>
          <Progress size="small" showInfo={false} percent={percent(summary.labeled, summary.images)} />
        </div>
      ) : null}
      <div className="dim" style={{ fontSize: 12, wordBreak: 'break-all' }}>
        {entry.path}
      </div>
      <div className="dim" style={{ fontSize: 12 }}>
        {uiText('{time}打开', { time: relativeTime(entry.openedAt) })}
      </div>
    </div>
  );
}

export default function ProjectsHome() {
  const { message } = AntApp.useApp();
  const [recent, setRecent] = useState<RecentProject[]>([]);
  const [summaries, setSummaries] = useState<Record<string, ProjectSummary>>({});
  const [dialogOpen, setDialogOpen] = useState(false);

  const loadRecent = useCallback(() => {
    api.recentProjects().then(
      (list) => setRecent(Array.isArray(list) ? list : []),
      (e) => message.error(errorText(e)),
    );
  }, [message]);

  useEffect(loadRecent, [loadRecent]);

  useEffect(() => {
    let alive = true;
    for (const r of recent) {
      if (!r.exists) continue;
      api.projectSummary(r.path).then(
        (s) => {
          if (alive && s) setSummaries((m) => ({ ...m, [r.path]: s }));
        },
        () => {},
      );
    }
    return () => {
      alive = false;
    };
  }, [recent]);

  const open = async (path: string) => {
    try {
      appStore.getState().setProject(await api.openProject(path));
    } catch (e) {
      message.error(errorText(e));
      loadRecent();
    }
  };

  const openFolder = async () => {
    let dir: string | null;
    try {
      dir = await pickFolder(uiText('选择项目文件夹'));
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    if (dir) await open(dir);
  };

  const remove = (path: string) => {
    api.removeRecent(path).then(loadRecent, () => {});
  };

  return (
    <div className="page" data-page="home">
      <h1>{uiText('项目')}</h1>
      <p className="muted">{uiText('一个项目就是一个文件夹，整个拷走就能在另一台电脑上打开。')}</p>
      <GettingStarted hasProjects={recent.length > 0} onNewProject={() => setDialogOpen(true)} />
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: 12 }}>
        <h3 style={{ margin: 0 }}>{uiText('最近项目')}</h3>
        <Space>
          <Button icon={<FolderOpenOutlined />} onClick={openFolder}>
            {uiText('打开项目…')}
          </Button>
          <Button type="primary" icon={<PlusOutlined />} onClick={() => setDialogOpen(true)}>
            {uiText('新建项目')}
          </Button>
        </Space>
      </div>
      {recent.length === 0 ? (
        <div className="card" style={{ padding: 48 }}>
          <Empty description={uiText('还没有项目')}>
            <Button type="primary" onClick={() => setDialogOpen(true)}>
              {uiText('新建第一个项目')}
            </Button>
          </Empty>
        </div>
      ) : (
        <div
          className="cards"
          style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))' }}
        >
          {recent.map((r) => (
            <ProjectCard
              key={r.path}
              entry={r}
              summary={r.exists ? summaries[r.path] : undefined}
              onOpen={() => open(r.path)}
              onRemove={() => remove(r.path)}
            />
          ))}
        </div>
      )}
      <NewProjectDialog open={dialogOpen} onClose={() => setDialogOpen(false)} />
    </div>
  );
}
