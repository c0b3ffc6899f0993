// Class list with add, edit and delete, and the keypoint template with its editing dialog.
import { useState } from 'react';
import { App as AntApp, Button, ColorPicker, Input, Modal, Switch } from 'antd';
import { DeleteOutlined, EditOutlined, PlusOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { platformEnabled } from '../../platform';
import { errorText } from '../../transport';
import type { KeypointTemplate, Label, TaskType } from '../../types';
import { CLASS_COLORS, DEFAULT_KEYPOINT_TEMPLATE } from '../shapes';
import { formToTemplate, templateToForm, type TemplateForm } from './skeletonText';

export function nextClassColor(count: number): string {
  return CLASS_COLORS[count % CLASS_COLORS.length];
}

export interface ClassPanelProps {
  task: TaskType;
  labels: Label[];
  // the highlighted row: the image tag's class in classify projects, else the current class
  activeId: number | null;
  mayEdit: boolean;
  remote: boolean;
  autoNext: boolean;
  onAutoNext: (on: boolean) => void;
  onPick: (labelId: number) => void;
  // reloads the list; the id, when given, becomes the current class
  reload: (makeCurrent?: number) => Promise<void>;
  beforeDelete: () => Promise<boolean>;
  afterDelete: () => void;
}

export function ClassPanel(p: ClassPanelProps) {
  const { message, modal } = AntApp.useApp();
  const classify = p.task === 'classify';
  const [newName, setNewName] = useState('');
  const [editing, setEditing] = useState<Label | null>(null);

  const add = async () => {
    const name = newName.trim();
    if (!name) return;
    try {
      const label = await api.addLabel(name, nextClassColor(p.labels.length));
      setNewName('');
      await p.reload(label.id);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const save = async () => {
    if (!editing) return;
    try {
      await api.updateLabel(editing.id, editing.name, editing.color, editing.prompt ?? '', editing.description ?? '');
      setEditing(null);
      await p.reload();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const remove = (l: Label) => {
    modal.confirm({
      title: uiText('删除类别「{name}」？', { name: l.name }),
      content:
        l.count > 0
          ? uiText('这个类别下的 {n} 个标注会一起删除，无法恢复。', { n: l.count })
          : uiText('这个类别还没有标注。'),
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          if (!(await p.beforeDelete())) return;
          await api.deleteLabel(l.id);
          await p.reload();
          p.afterDelete();
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  return (
    <section className="class-section">
      <h3 style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
        <span>{uiText('类别')}</span>
        <span style={{ flex: 1 }} />
        {classify && (
          <>
            <span className="dim">{uiText('选完下一张')}</span>
            <Switch size="small" checked={p.autoNext} onChange={p.onAutoNext} />
          </>
        )}
      </h3>
      {p.labels.length === 0 && (
        <div className="dim">{classify ? uiText('先添加要区分的类别') : uiText('先添加要标注的类别')}</div>
      )}
      {p.labels.map((l, i) => (
        <div
          key={l.id}
          className={l.id === p.activeId ? 'lbl on' : 'lbl'}
          data-label={l.id}
          onClick={() => p.onPick(l.id)}
        >
          <span className="sw" style={{ background: l.color }} />
          <span className="n">
            {l.name}
            {l.prompt ? <span className="dim"> · {l.prompt}</span> : null}
          </span>
          <span className="dim">{l.count}</span>
          {i < 9 && <span className="key">{i + 1}</span>}
          {p.mayEdit && (
            <EditOutlined
              className="edit"
              aria-label="edit"
              onClick={(e) => {
                e.stopPropagation();
                setEditing({ ...l, prompt: l.prompt ?? '' });
              }}
            />
          )}
          {!p.remote && (
            <DeleteOutlined
              className="del"
              aria-label="delete"
              onClick={(e) => {
                e.stopPropagation();
                remove(l);
              }}
            />
          )}
        </div>
      ))}
      {p.mayEdit && (
        <div style={{ display: 'flex', gap: 6, marginTop: 6 }}>
          <Input
            size="small"
            maxLength={40}
            value={newName}
            placeholder={uiText('新类别名，回车添加')}
            onChange={(e) => setNewName(e.target.value)}
            onPressEnter={() => void add()}
          />
          <Button size="small" icon={<PlusOutlined />} onClick={() => void add()} aria-label="add" />
        </div>
      )}
      <Modal
        open={editing != null}
        title={uiText('编辑类别')}
        width={420}
        okText={uiText('保存')}
        cancelText={uiText('取消')}
        onOk={() => void save()}
        onCancel={() => setEditing(null)}
        destroyOnHidden
      >
        {editing && (
          <>
            <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
              <ColorPicker
                disabledAlpha
                value={editing.color}
                presets={[{ label: uiText('常用'), colors: [...CLASS_COLORS] }]}
                onChange={(c) => setEditing({ ...editing, color: c.toHexString().slice(0, 7) })}
              />
              <Input
                style={{ width: 280 }}
                maxLength={40}
                value={editing.name}
                onChange={(e) => setEditing({ ...editing, name: e.target.value })}
                onPressEnter={() => void save()}
              />
            </div>
            {!classify && (
              <>
                <div style={{ marginTop: 10 }}>
                  {uiText('英文提示词（「文本提示」自动标注用；可写多个，用逗号隔开，如 helmet, hard hat）')}
                </div>
                <Input
                  maxLength={120}
                  placeholder={uiText('例如 helmet')}
                  value={editing.prompt ?? ''}
                  onChange={(e) => setEditing({ ...editing, prompt: e.target.value })}
                  onPressEnter={() => void save()}
                />
              </>
            )}
            {!classify && platformEnabled() && (
              <>
                <div style={{ marginTop: 10 }}>
                  {uiText('识别说明（澄眺 AI「按项目类别识别」用：这个类别具体指什么、什么情况算 / 不算，可不填）')}
                </div>
                <Input.TextArea
                  autoSize={{ minRows: 2, maxRows: 5 }}
                  maxLength={500}
                  placeholder={uiText('比如：头上没有安全帽的人；戴了帽子但没系带也算')}
                  value={editing.description ?? ''}
                  onChange={(e) => setEditing({ ...editing, description: e.target.value })}
                />
              </>
            )}
          </>
        )}
      </Modal>
    </section>
  );
}

export interface TemplateSectionProps {
  template: KeypointTemplate | null;
  remote: boolean;
  reload: () => Promise<void>;
}

export function TemplateSection(p: TemplateSectionProps) {
  const { message } = AntApp.useApp();
  const [form, setForm] = useState<TemplateForm | null>(null);

  const save = async () => {
    if (!form) return;
    const parsed = formToTemplate(form);
    if (!parsed.ok) {
      message.error(parsed.error);
      return;
    }
    try {
      await api.saveKeypointTemplate(parsed.template);
      setForm(null);
      await p.reload();
      message.success(uiText('模板已保存'));
    } catch (e) {
      message.error(errorText(e));
    }
  };

  return (
    <>
      {p.template && (
        <section className="template-section">
          <h3 style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
            <span>{uiText('关键点模板')}</span>
            <span className="dim">{uiText('{n} 点', { n: p.template.points.length })}</span>
            <span style={{ flex: 1 }} />
            {!p.remote && (
              <a onClick={() => setForm(templateToForm(p.template ?? DEFAULT_KEYPOINT_TEMPLATE))}>{uiText('编辑')}</a>
            )}
          </h3>
          <div className="dim">{p.template.name}</div>
        </section>
      )}
      <Modal
        open={form != null}
        title={uiText('关键点模板')}
        width={520}
        okText={uiText('保存')}
        cancelText={uiText('取消')}
        onOk={() => void save()}
        onCancel={() => setForm(null)}
        destroyOnHidden
      >
        {form && (
          <>
            <div className="dim">
              {uiText('点的顺序就是标注时点击的顺序。已经有关键点标注后只能改名字和连线，不能增减点数。')}
            </div>
            <Input
              style={{ margin: '8px 0' }}
              placeholder={uiText('模板名')}
              value={form.name}
              onChange={(e) => setForm({ ...form, name: e.target.value })}
            />
            <div style={{ display: 'flex', gap: 8 }}>
              <label style={{ flex: 1 }}>
                <div>{uiText('点名（每行一个）')}</div>
                <Input.TextArea
                  rows={12}
                  value={form.points}
                  onChange={(e) => setForm({ ...form, points: e.target.value })}
                />
              </label>
              <label style={{ width: 150 }}>
                <div>{uiText('连线（每行一对序号，如 1-2）')}</div>
                <Input.TextArea
                  rows={12}
                  value={form.skeleton}
                  onChange={(e) => setForm({ ...form, skeleton: e.target.value })}
                />
              </label>
            </div>
            <Button
              size="small"
              style={{ marginTop: 8 }}
              onClick={() => setForm(templateToForm(DEFAULT_KEYPOINT_TEMPLATE))}
            >
              {uiText('使用 COCO 人体 17 点')}
            </Button>
          </>
        )}
      </Modal>
    </>
  );
}
