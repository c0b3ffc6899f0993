// The recognition rules drawer: the overall instructions and a description per class, written by
// hand or worked out in a chat with the platform's rule assistant, and (on the desktop) their
// rule set on the platform.
import { useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Checkbox, Drawer, Empty, Input, Switch, Tabs, Tag } from 'antd';
import { SendOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { useAppStore } from '../../store';
import { errorText } from '../../transport';
import type { AiRules, ChatMessage, ChatReply, Predictions } from '../../types';
import { adoptedRules, chatArgs, rulesDirty, type ChatEntry } from './rulesDrawerRules';

export interface RulesDrawerProps {
  open: boolean;
  onClose: () => void;
  imageId: number | null;
  canEdit: boolean;
  onApplyPreview: (preview: Predictions) => void;
  onSaved: () => void;
}

const stopKeys = (e: React.KeyboardEvent) => e.stopPropagation();

export function RulesDrawer({ open, onClose, imageId, canEdit, onApplyPreview, onSaved }: RulesDrawerProps) {
  const { message, modal } = AntApp.useApp();
  const browser = useAppStore((s) => s.team.remote);
  const [saved, setSaved] = useState<AiRules | null>(null);
  const [edited, setEdited] = useState<AiRules | null>(null);
  const [saving, setSaving] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [platformUse, setPlatformUse] = useState<boolean | null>(null);
  // The conversation outlives the drawer's content: it ends with the editor page.
  const [chat, setChat] = useState<ChatEntry[]>([]);
  const [input, setInput] = useState('');
  const [attach, setAttach] = useState(true);
  const [busy, setBusy] = useState(false);
  const listEnd = useRef<HTMLDivElement | null>(null);
  const loadSeq = useRef(0);

  const load = async () => {
    const seq = ++loadSeq.current;
    let rules: AiRules;
    try {
      rules = await api.aiRules();
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    if (seq !== loadSeq.current) return;
    setSaved(rules);
    setEdited(rules);
    setPlatformUse(null);
    if (rules.ruleSet && !browser) {
      api
        .aiRuleSetInfo()
        .then((info) => {
          if (seq === loadSeq.current) setPlatformUse(info ? Boolean(info.enabled) : null);
        })
        .catch(() => undefined);
    }
  };

  useEffect(() => {
    if (open) void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    listEnd.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [chat, busy]);

  const dirty = rulesDirty(saved, edited);

  const save = async () => {
    if (!edited) return;
    setSaving(true);
    try {
      const warning = await api.aiSaveRules(edited.instructions, edited.classes);
      if (warning) message.warning(warning);
      else message.success(saved?.ruleSet ? uiText('识别规则已保存，并同步到澄眺平台') : uiText('识别规则已保存'));
      await load();
      onSaved();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const sync = async () => {
    if (dirty) {
      message.warning(uiText('先保存规则再同步'));
      return;
    }
    setSyncing(true);
    try {
      const code = await api.aiSyncRules();
      message.success(uiText('已同步到澄眺平台（规则 {code}）', { code }));
      await load();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setSyncing(false);
    }
  };

  const unbind = async () => {
    try {
      await api.aiUnbindRules();
      message.success(uiText('已解除绑定，平台上的规则没有删除'));
      await load();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const setPlatform = async (on: boolean) => {
    try {
      await api.aiRulesPlatformEnabled(on);
      setPlatformUse(on);
      message.success(on ? uiText('澄眺平台的识别也会按这套规则了') : uiText('已停用，澄眺平台恢复按原来的方式识别'));
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const switchPlatform = (on: boolean) => {
    if (!on) {
      void setPlatform(false);
      return;
    }
    modal.confirm({
      title: uiText('让澄眺平台的识别也用这套规则？'),
      content: uiText(
        '打开后，你澄眺账号里的识别（抓拍助手、告警推送、大模型识别接口）都会只按这个项目的类别识别，不再报其他隐患。适用的场景默认是全部，可以在澄眺控制台的「识别规则」里调。账号里有多套启用的规则时，最早建的那套会接管所有场景。',
      ),
      okText: uiText('打开@@启用'),
      cancelText: uiText('取消'),
      onOk: () => setPlatform(true),
    });
  };

  const send = async () => {
    const text = input.trim();
    if (!text || busy) return;
    const mine: ChatEntry = { role: 'user', content: text, imageId: attach && imageId != null ? imageId : null };
    const list = [...chat, mine];
    setChat(list);
    setInput('');
    setBusy(true);
    try {
      const reply: ChatReply = await api.aiChatRules(chatArgs(list) as ChatMessage[]);
      setChat((c) => [
        ...c,
        {
          role: 'assistant',
          content: reply.reply || uiText('（AI 没有回答）'),
          suggestion: reply.rules,
          preview: reply.preview,
          previewImageId: reply.previewImageId,
        },
      ]);
    } catch (e) {
      message.error(errorText(e));
      setChat((c) => c.filter((m) => m !== mine));
      setInput(text);
    } finally {
      setBusy(false);
    }
  };

  const adopt = async (suggestion: NonNullable<ChatEntry['suggestion']>) => {
    if (!saved) return;
    const rules = adoptedRules(saved, suggestion);
    try {
      const warning = await api.aiSaveRules(rules.instructions, rules.classes);
      if (warning) message.warning(warning);
      else message.success(uiText('已采用 AI 建议的规则'));
      await load();
      onSaved();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const chatTab = (
    <div style={{ display: 'flex', flexDirection: 'column', height: 'calc(100vh - 170px)', gap: 8 }}>
      <Alert
        type="info"
        showIcon
        message={uiText(
          '用大白话告诉 AI 怎么识别，比如「戴了帽子没系带也算未戴安全帽」「反光衣不算」「只看画面下半部分的通道」。AI 会整理成规则，你点「采用」后，之后用澄眺 AI「按项目类别识别」就按这些规则来，只找项目里的类别。',
        )}
      />
      <div
        className="rules-chat-list"
        style={{ flex: 1, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: 8 }}
      >
        {chat.length === 0 && <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={uiText('还没有对话')} />}
        {chat.map((m, i) => (
          <div
            key={i}
            className={`rules-chat-msg ${m.role}`}
            style={{
              alignSelf: m.role === 'user' ? 'flex-end' : 'flex-start',
              maxWidth: '88%',
              background: m.role === 'user' ? 'rgba(61,139,253,.18)' : 'var(--panel)',
              border: '1px solid var(--line)',
              borderRadius: 8,
              padding: '8px 10px',
              whiteSpace: 'pre-wrap',
            }}
          >
            <div>{m.content}</div>
            {m.role === 'user' && m.imageId != null && (
              <div className="dim" style={{ fontSize: 11 }}>
                {uiText('附图 #{id}', { id: m.imageId })}
              </div>
            )}
            {m.suggestion && (
              <div
                className="rules-suggestion"
                style={{ borderTop: '1px dashed var(--line)', marginTop: 6, paddingTop: 6 }}
              >
                <Tag color="blue">{uiText('AI 建议更新规则')}</Tag>
                {m.suggestion.instructions && <div>{uiText('整体：{text}', { text: m.suggestion.instructions })}</div>}
                {m.suggestion.classes.map((c) => (
                  <div key={c.name}>
                    <b>{c.name}</b>
                    {'：'}
                    {c.description}
                  </div>
                ))}
                {canEdit ? (
                  <Button size="small" type="primary" data-act="adopt" onClick={() => void adopt(m.suggestion!)}>
                    {uiText('采用这些规则')}
                  </Button>
                ) : (
                  <div className="dim">{uiText('你没有修改规则的权限，请发给发起人采用')}</div>
                )}
              </div>
            )}
            {m.preview && m.previewImageId != null && (
              <div style={{ marginTop: 6 }}>
                {m.previewImageId === imageId ? (
                  <Button size="small" data-act="apply-preview" onClick={() => onApplyPreview(m.preview!)}>
                    {uiText('把试识别的 {n} 个框加到这张图', { n: m.preview.boxes.length })}
                  </Button>
                ) : (
                  <Button size="small" data-act="apply-preview" disabled>
                    {uiText('试识别的是图 #{id}', { id: m.previewImageId })}
                  </Button>
                )}
              </div>
            )}
          </div>
        ))}
        {busy && <div className="dim">{uiText('AI 正在思考…')}</div>}
        <div ref={listEnd} />
      </div>
      <Input.TextArea
        className="rules-chat-input"
        autoSize={{ minRows: 2, maxRows: 5 }}
        value={input}
        placeholder={uiText('说说要怎么识别，或者问「这张图左边那个人为什么没认出来」（Ctrl+Enter 发送）')}
        onChange={(e) => setInput(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <Checkbox checked={attach} disabled={imageId == null} onChange={(e) => setAttach(e.target.checked)}>
          {uiText('附上当前这张图（AI 会按规则试识别）')}
        </Checkbox>
        <Button
          type="primary"
          data-act="send"
          icon={<SendOutlined />}
          loading={busy}
          disabled={!input.trim()}
          onClick={() => void send()}
        >
          {uiText('发送')}
        </Button>
      </div>
      <div className="dim" style={{ fontSize: 11 }}>
        {uiText('每次对话会用澄眺 AI 的额度（协作成员用的是发起人的额度）。')}
      </div>
    </div>
  );

  const rulesTab = edited && (
    <div className="rules-form" onKeyDown={stopKeys} style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      <div>
        <b>{uiText('整体规则')}</b>
        <span className="dim">{uiText('（对所有类别都适用）')}</span>
      </div>
      <Input.TextArea
        className="rules-instructions"
        autoSize={{ minRows: 3, maxRows: 8 }}
        maxLength={1000}
        value={edited.instructions}
        disabled={!canEdit}
        placeholder={uiText('比如：只关注画面里的人和车，忽略海报、屏幕里的内容；夜间画面也要识别')}
        onChange={(e) => setEdited({ ...edited, instructions: e.target.value })}
      />
      <b>{uiText('每个类别的识别说明')}</b>
      {edited.classes.length === 0 ? (
        <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={uiText('项目里还没有类别')} />
      ) : (
        edited.classes.map((c) => (
          <div key={c.name} className="rules-class" data-class={c.name}>
            <div>
              <b>{c.name}</b>
              {c.prompt && <span className="dim">{` · ${c.prompt}`}</span>}
            </div>
            <Input.TextArea
              autoSize={{ minRows: 1, maxRows: 4 }}
              maxLength={500}
              value={c.description}
              disabled={!canEdit}
              placeholder={uiText('这个类别具体指什么、什么情况算 / 不算（可不填）')}
              onChange={(e) =>
                setEdited({
                  ...edited,
                  classes: edited.classes.map((k) => (k.name === c.name ? { ...k, description: e.target.value } : k)),
                })
              }
            />
          </div>
        ))
      )}
      {canEdit ? (
        <Button type="primary" data-act="save-rules" disabled={!dirty} loading={saving} onClick={() => void save()}>
          {uiText('保存规则')}
        </Button>
      ) : (
        <div className="dim">{uiText('发起人没有开放修改类别和规则')}</div>
      )}
      {!browser && (
        <div className="rules-platform" style={{ borderTop: '1px solid var(--line)', paddingTop: 8 }}>
          <b>{uiText('同步到澄眺平台')}</b>
          <div className="dim" style={{ fontSize: 12 }}>
            {uiText(
              '把类别和规则存到澄眺平台上（默认不启用，不影响平台现在的识别）。绑定后每次保存规则会自动同步内容；想让澄眺自己的抓拍、告警也只报你要的类别，再打开「平台识别也用这套规则」。',
            )}
          </div>
          {saved?.ruleSet ? (
            <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 8, marginTop: 6 }}>
              <Tag color="green">{uiText('已绑定平台规则 {code}', { code: saved.ruleSet })}</Tag>
              {platformUse != null && (
                <span>
                  <Switch size="small" data-act="platform-use" checked={platformUse} onChange={switchPlatform} />{' '}
                  {uiText('平台识别也用这套规则')}
                </span>
              )}
              <Button size="small" data-act="sync" loading={syncing} onClick={() => void sync()}>
                {uiText('立即同步')}
              </Button>
              <Button size="small" type="link" data-act="unbind" onClick={() => void unbind()}>
                {uiText('解除绑定')}
              </Button>
            </div>
          ) : (
            <Button size="small" data-act="sync" loading={syncing} style={{ marginTop: 6 }} onClick={() => void sync()}>
              {uiText('同步到澄眺平台')}
            </Button>
          )}
        </div>
      )}
    </div>
  );

  return (
    <Drawer
      open={open}
      onClose={onClose}
      width={520}
      title={uiText('识别规则 · 和 AI 说怎么识别')}
      destroyOnClose
      className="rules-drawer"
    >
      <Tabs
        defaultActiveKey="chat"
        items={[
          { key: 'chat', label: uiText('和 AI 聊'), children: chatTab },
          { key: 'rules', label: uiText('当前规则'), children: rulesTab || null },
        ]}
      />
    </Drawer>
  );
}
