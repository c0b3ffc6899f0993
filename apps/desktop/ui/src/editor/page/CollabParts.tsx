// The editor's collaboration pieces on screen: the banners over the stage, the watermark and the
// reject dialog. Names and reasons set by members are rendered as text only.
import { Alert, Input, Modal, Tag } from 'antd';
import { uiText } from '../../i18n';
import type { LockInfo } from '../../types';
import {
  REJECT_TAGS,
  holderBanner,
  rejectBanner,
  tagChecked,
  toggleRejectTag,
  watermarkSpots,
  watermarkText,
} from './collabRules';

export function StageBanners({
  holder,
  info,
  annotator,
}: {
  holder: string | null;
  info: LockInfo['info'] | null;
  annotator: boolean;
}) {
  const reject = rejectBanner(info, annotator);
  if (!holder && !reject) return null;
  return (
    <div className="annot-banner">
      {holder && <Alert type="info" showIcon message={holderBanner(holder)} data-testid="holder-banner" />}
      {reject && (
        <Alert
          type="warning"
          showIcon
          message={reject.message}
          description={reject.description ?? undefined}
          data-testid="reject-banner"
        />
      )}
    </div>
  );
}

export function Watermark({ name }: { name: string }) {
  const text = watermarkText(name);
  return (
    <div className="annot-watermark" data-testid="watermark">
      {watermarkSpots().map((s, i) => (
        <span key={i} style={{ position: 'absolute', left: s.left, top: s.top }}>
          {text}
        </span>
      ))}
    </div>
  );
}

export function RejectDialog({
  reason,
  busy,
  onReason,
  onConfirm,
  onCancel,
}: {
  reason: string | null;
  busy: boolean;
  onReason: (r: string) => void;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const r = reason ?? '';
  return (
    <Modal
      open={reason != null}
      title={uiText('打回这张图')}
      width={440}
      okText={uiText('打回')}
      cancelText={uiText('取消')}
      okButtonProps={{ danger: true, loading: busy }}
      onOk={onConfirm}
      onCancel={onCancel}
      destroyOnHidden
    >
      <div className="dim" style={{ marginBottom: 8 }}>
        {uiText('写清楚哪里要改，标注员会在图上方看到。')}
      </div>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4, marginBottom: 8 }}>
        {REJECT_TAGS.map((source) => {
          // the reason carries the tag as the reviewer reads it
          const t = uiText(source);
          return (
            <Tag.CheckableTag
              key={source}
              checked={tagChecked(r, t)}
              onChange={(on) => onReason(toggleRejectTag(r, t, on))}
              data-testid="reject-tag"
            >
              {t}
            </Tag.CheckableTag>
          );
        })}
      </div>
      <Input.TextArea
        autoSize={{ minRows: 2, maxRows: 5 }}
        value={r}
        placeholder={uiText('比如：左下角还有两个安全帽没标')}
        onChange={(e) => onReason(e.target.value)}
        data-testid="reject-reason"
      />
    </Modal>
  );
}
