import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { App as AntApp, Button, Input, Modal, Space, Table, Tag, Tooltip } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { DeleteOutlined, EditOutlined, ExportOutlined, RollbackOutlined, SwapOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiLocale, uiText } from '../i18n';
import { appStore } from '../store';
import { errorText } from '../transport';
import type { DatasetVersion, RestoreResult, TaskType, VersionDiff } from '../types';
import ExportDialog from './ExportDialog';

// The back end sends at most this many ids per list, so a full list may stand for more.
export const DIFF_ID_CAP = 1000;
// The ratios for images that have no split yet when a version is saved.
export const VERSION_RATIOS: [number, number, number] = [0.8, 0.2, 0];

export function formatTime(secs: number): string {
  return new Date(secs * 1000).toLocaleString(uiLocale());
}

export function idCount(ids: readonly number[]): string {
  return ids.length >= DIFF_ID_CAP ? `${DIFF_ID_CAP}+` : String(ids.length);
}

export function savedText(v: DatasetVersion): string {
  return uiText('已保存版本「{name}」：{images} 张图、{anns} 个标注', {
    name: v.name,
    images: v.images,
    anns: v.annotations,
  });
}

export function restoredText(r: RestoreResult): string {
  return r.missing > 0
    ? uiText('已恢复 {n} 张图的标注，{missing} 张图已从项目删除，没法恢复', { n: r.images, missing: r.missing })
    : uiText('已恢复 {n} 张图的标注', { n: r.images });
}

export interface VersionsDialogProps {
  project: { name: string; task: TaskType };
  open: boolean;
  onClose: () => void;
}

interface Comparison {
  version: DatasetVersion;
  diff: VersionDiff;
}

interface Editing {
  version: DatasetVersion;
  name: string;
  note: string;
}

function ChangeCard({ title, ids }: { title: string; ids: readonly number[] }) {
  return (
    <div className="card" data-card={title} style={{ flex: 1, padding: 12, textAlign: 'center' }}>
      <div className="dim" style={{ fontSize: 12 }}>
        {title}
      </div>
      <div style={{ fontSize: 22, fontWeight: 600 }}>{idCount(ids)}</div>
    </div>
  );
}

function ComparisonBody({ diff }: { diff: VersionDiff }) {
  const columns: ColumnsType<VersionDiff['classes'][number]> = [
    { title: uiText('类别'), dataIndex: 'name' },
    { title: uiText('版本里'), dataIndex: 'before', width: 90 },
    { title: uiText('当前'), dataIndex: 'after', width: 90 },
    {
      title: uiText('变化'),
      width: 90,
      render: (_, c) => {
        const d = c.after - c.before;
        return d > 0 ? (
          <span style={{ color: 'var(--good, #2fb67c)' }}>+{d}</span>
        ) : (
          <span style={{ color: 'var(--bad)' }}>{d}</span>
        );
      },
    },
  ];
  return (
    <div>
      <div style={{ display: 'flex', gap: 12, margin: '12px 0' }}>
        <ChangeCard title={uiText('新增的图')} ids={diff.added} />
        <ChangeCard title={uiText('移出的图')} ids={diff.removed} />
        <ChangeCard title={uiText('标注改过的图')} ids={diff.changed} />
      </div>
      {diff.classes.length === 0 ? (
        <div className="muted">{uiText('各类别的标注数量没有变化。')}</div>
      ) : (
        <Table size="small" rowKey="name" pagination={false} columns={columns} dataSource={diff.classes} />
      )}
      <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
        {uiText('「移出的图」是版本里有、现在变成未标注 / 跳过 / 已删除的图。')}
      </div>
    </div>
  );
}

export default function VersionsDialog({ project, open, onClose }: VersionsDialogProps) {
  const { message, modal } = AntApp.useApp();
  const [versions, setVersions] = useState<DatasetVersion[]>([]);
  const [loading, setLoading] = useState(false);
  const [name, setName] = useState('');
  const [note, setNote] = useState('');
  const [saving, setSaving] = useState(false);
  // The export dialog stays mounted once opened, so its settings carry over to the next export.
  const [exporting, setExporting] = useState<DatasetVersion | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setVersions(await api.listVersions());
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  const save = async () => {
    setSaving(true);
    try {
      const v = await api.createVersion(name, note, VERSION_RATIOS);
      setName('');
      setNote('');
      message.success(savedText(v));
      void load();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const compare = async (version: DatasetVersion) => {
    try {
      setComparison({ version, diff: await api.diffVersion(version.id) });
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const restore = (version: DatasetVersion) => {
    modal.confirm({
      width: 520,
      title: uiText('恢复到版本「{name}」？', { name: version.name }),
      content: (
        <div>
          <div>
            {uiText('版本里这 {n} 张图的标注、训练/验证/测试划分、审核状态会改回保存时的样子。', { n: version.images })}
          </div>
          <div className="muted" style={{ marginTop: 6 }}>
            {uiText('恢复前会自动把当前数据存成「恢复前自动备份」版本，随时可以再恢复回来。版本里没有的图不受影响。')}
          </div>
        </div>
      ),
      okText: uiText('恢复'),
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          const r = await api.restoreVersion(version.id);
          message.success(restoredText(r));
          void load();
          await appStore.getState().refreshStats();
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const remove = (version: DatasetVersion) => {
    modal.confirm({
      title: uiText('删除版本「{name}」？', { name: version.name }),
      content: uiText('只删除这个快照，不影响当前的图片和标注，也不影响已经训练好的模型。'),
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          await api.deleteVersion(version.id);
          void load();
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const saveEdit = async () => {
    if (!editing) return;
    try {
      await api.renameVersion(editing.version.id, editing.name, editing.note);
      setEditing(null);
      void load();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const action = (title: string, icon: ReactNode, onClick: () => void) => (
    <Tooltip title={title}>
      <Button type="text" size="small" aria-label={title} icon={icon} onClick={onClick} />
    </Tooltip>
  );

  const columns: ColumnsType<DatasetVersion> = [
    {
      title: uiText('版本'),
      render: (_, v) => (
        <div>
          <b>{v.name}</b>
          {v.note ? (
            <div className="dim" style={{ fontSize: 12 }}>
              {v.note}
            </div>
          ) : null}
        </div>
      ),
    },
    { title: uiText('时间'), width: 160, render: (_, v) => formatTime(v.createdAt) },
    {
      title: uiText('图片'),
      width: 190,
      render: (_, v) =>
        uiText('{n}（训 {train} / 验 {val} / 测 {test}）', { n: v.images, train: v.train, val: v.val, test: v.test }),
    },
    { title: uiText('标注@@数量'), width: 70, dataIndex: 'annotations' },
    {
      key: 'actions',
      width: 170,
      render: (_, v) => (
        <Space size={0} data-version-actions={v.id}>
          {action(uiText('和当前数据对比'), <SwapOutlined />, () => void compare(v))}
          {action(uiText('导出这个版本'), <ExportOutlined />, () => {
            setExporting(v);
            setExportOpen(true);
          })}
          {action(uiText('恢复到这个版本'), <RollbackOutlined />, () => restore(v))}
          {action(uiText('改名、备注'), <EditOutlined />, () => setEditing({ version: v, name: v.name, note: v.note }))}
          {action(uiText('删除这个版本'), <DeleteOutlined />, () => remove(v))}
        </Space>
      ),
    },
  ];

  return (
    <>
      <Modal open={open} title={uiText('数据集版本')} width={860} footer={null} onCancel={onClose} destroyOnHidden>
        <div className="muted" style={{ marginBottom: 12 }}>
          {uiText(
            '把当前已标注、已审核的图片和标注存成一个快照。之后可以用某个版本训练（方便对比不同数据的效果）、导出、和当前数据对比，或者恢复回去。',
          )}
        </div>
        <Space.Compact style={{ width: '100%', marginBottom: 12 }}>
          <Input
            aria-label={uiText('版本名，如 v1、补充夜间图')}
            style={{ width: 200 }}
            placeholder={uiText('版本名，如 v1、补充夜间图')}
            maxLength={60}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <Input
            aria-label={uiText('备注（可选）：这一版改了什么')}
            placeholder={uiText('备注（可选）：这一版改了什么')}
            maxLength={200}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            onPressEnter={() => void save()}
          />
          <Button type="primary" loading={saving} onClick={() => void save()}>
            {uiText('保存当前数据为新版本')}
          </Button>
        </Space.Compact>
        <Table
          size="small"
          rowKey="id"
          pagination={false}
          loading={loading}
          columns={columns}
          dataSource={versions}
          locale={{ emptyText: uiText('还没有版本') }}
          expandable={{
            expandedRowRender: (v) => (
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4 }}>
                {v.classes.map((c) => (
                  <Tag key={c.name}>{`${c.name} ${c.count}`}</Tag>
                ))}
              </div>
            ),
          }}
        />
        <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
          {uiText('在「训练」页的「训练数据」里可以选用某个版本训练。')}
        </div>
      </Modal>

      <Modal
        className="version-compare"
        open={comparison != null}
        title={comparison ? uiText('版本「{name}」→ 当前数据', { name: comparison.version.name }) : ''}
        width={560}
        footer={null}
        onCancel={() => setComparison(null)}
        destroyOnHidden
      >
        {comparison ? <ComparisonBody diff={comparison.diff} /> : null}
      </Modal>

      <Modal
        open={editing != null}
        title={uiText('修改版本')}
        width={420}
        okText={uiText('保存')}
        cancelText={uiText('取消')}
        onOk={() => void saveEdit()}
        onCancel={() => setEditing(null)}
        destroyOnHidden
      >
        {editing ? (
          <div>
            <Input
              aria-label={uiText('版本')}
              maxLength={60}
              value={editing.name}
              onChange={(e) => setEditing({ ...editing, name: e.target.value })}
            />
            <Input.TextArea
              aria-label={uiText('备注')}
              style={{ marginTop: 8 }}
              rows={3}
              maxLength={200}
              placeholder={uiText('备注')}
              value={editing.note}
              onChange={(e) => setEditing({ ...editing, note: e.target.value })}
            />
          </div>
        ) : null}
      </Modal>

      {exporting ? (
        <ExportDialog project={project} open={exportOpen} onClose={() => setExportOpen(false)} version={exporting} />
      ) : null}
    </>
  );
}
