import { Modal } from 'antd';
import { uiText } from '../i18n';
import type { UpdateInfo } from '../types';

export interface UpdateDialogProps {
  info: UpdateInfo | null;
  open: boolean;
  onClose: () => void;
}

export default function UpdateDialog({ info, open, onClose }: UpdateDialogProps) {
  return (
    <Modal
      open={open}
      title={info ? uiText('更新到 v{version}', { version: info.latest }) : null}
      onCancel={onClose}
      footer={null}
    >
      <div style={{ whiteSpace: 'pre-wrap' }}>{info?.notes}</div>
    </Modal>
  );
}
