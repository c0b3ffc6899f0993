import { useEffect, useRef, useState } from 'react';
import { App as AntApp, Button, Checkbox, Image, Input, Modal } from 'antd';
import type { TextAreaRef } from 'antd/es/input/TextArea';
import { api } from '../api';
import { uiText } from '../i18n';
import { prefs } from '../prefs';
import { browserMode, errorText } from '../transport';
import type { FeedbackInput } from '../types';

export interface FeedbackDialogProps {
  open: boolean;
  shot: string | null;
  onClose: () => void;
}

export const EMAIL_FORMAT = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The request for what the dialog holds: the trimmed texts, and the attachments that are ticked.
export function feedbackRequest(
  description: string,
  email: string,
  shot: string | null,
  withShot: boolean,
  logs: string | null,
  withLogs: boolean,
): FeedbackInput {
  const input: FeedbackInput = {
    message: description.trim(),
    screenshot: withShot && shot ? shot : null,
    logs: withLogs ? logs : null,
  };
  const contact = email.trim();
  if (contact) input.contact = contact;
  return input;
}

const box = { border: '1px solid var(--line)', borderRadius: 6, padding: 8 } as const;

export default function FeedbackDialog({ open, shot, onClose }: FeedbackDialogProps) {
  const { message } = AntApp.useApp();
  const [description, setDescription] = useState('');
  const [email, setEmail] = useState(() => prefs.get('feedbackEmail', ''));
  const [withShot, setWithShot] = useState(true);
  const [withLogs, setWithLogs] = useState(true);
  const [logs, setLogs] = useState<string | null>(null);
  const [showLogs, setShowLogs] = useState(false);
  const [sending, setSending] = useState(false);
  const textRef = useRef<TextAreaRef>(null);

  useEffect(() => {
    if (!open || browserMode) return;
    let alive = true;
    setLogs(null);
    setShowLogs(false);
    api.feedbackLogs().then(
      (text) => {
        if (alive && typeof text === 'string') setLogs(text);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [open]);

  const close = () => {
    if (!sending) onClose();
  };

  const send = async () => {
    if (!description.trim()) {
      message.warning(uiText('请先填写问题描述'));
      return;
    }
    const contact = email.trim();
    if (contact && !EMAIL_FORMAT.test(contact)) {
      message.warning(uiText('邮箱格式不对，检查一下；不想留可以空着'));
      return;
    }
    setSending(true);
    try {
      await api.submitFeedback(feedbackRequest(description, email, shot, withShot, logs, withLogs));
      prefs.set('feedbackEmail', contact);
      message.success(contact ? uiText('反馈已提交，处理好了会发邮件告诉你，谢谢！') : uiText('反馈已提交，谢谢！'));
      setDescription('');
      onClose();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <Modal
      open={open}
      title={uiText('反馈问题')}
      onCancel={close}
      maskClosable={!sending}
      keyboard={!sending}
      closable={!sending}
      afterOpenChange={(visible) => {
        if (visible) textRef.current?.focus();
      }}
      footer={
        <>
          <Button onClick={close} disabled={sending}>
            {uiText('取消')}
          </Button>
          <Button type="primary" loading={sending} onClick={send} data-feedback="send">
            {uiText('发送')}
          </Button>
        </>
      }
    >
      <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
        <div className="dim" style={{ fontSize: 13 }}>
          {uiText(
            '遇到问题或有建议都可以告诉我。描述、截图和运行日志（都可以不带）以及软件版本、操作系统会一起发给开发者用于排查，不会上传你的项目图片本身。',
          )}
        </div>
        <Input.TextArea
          ref={textRef}
          rows={5}
          maxLength={2000}
          showCount
          value={description}
          placeholder={uiText('说说遇到了什么问题，或者你希望增加什么…')}
          onChange={(e) => setDescription(e.target.value)}
          data-feedback="message"
        />
        <Input
          maxLength={120}
          value={email}
          placeholder={uiText('你的邮箱（选填）：问题处理好了会发邮件通知你')}
          onChange={(e) => setEmail(e.target.value)}
          data-feedback="email"
        />
        {shot ? (
          <div style={box}>
            <Checkbox checked={withShot} onChange={(e) => setWithShot(e.target.checked)}>
              {uiText('附带当前界面截图')}
            </Checkbox>
            {withShot ? (
              <div style={{ marginTop: 8, textAlign: 'center' }}>
                <Image src={shot} alt={uiText('界面截图预览')} style={{ maxHeight: 180, objectFit: 'contain' }} />
              </div>
            ) : null}
          </div>
        ) : (
          <div className="dim" style={{ fontSize: 12 }}>
            {uiText('（这次没能自动截到界面，直接文字描述即可）')}
          </div>
        )}
        {logs ? (
          <div style={box} data-feedback="logs">
            <Checkbox checked={withLogs} onChange={(e) => setWithLogs(e.target.checked)}>
              {uiText('附带运行日志（训练环境、最近两次训练的日志和出错信息，不含图片和标注）')}
            </Checkbox>
            {withLogs ? (
              <Button type="link" size="small" onClick={() => setShowLogs((v) => !v)}>
                {showLogs ? uiText('收起') : uiText('看看内容')}
              </Button>
            ) : null}
            {withLogs && showLogs ? (
              <Input.TextArea
                readOnly
                rows={8}
                value={logs}
                style={{ marginTop: 8, fontSize: 12, fontFamily: 'monospace' }}
              />
            ) : null}
          </div>
        ) : null}
      </div>
    </Modal>
  );
}
