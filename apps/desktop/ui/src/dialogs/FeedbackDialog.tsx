import { Modal } from 'antd';
import { uiText } from '../i18n';

export interface FeedbackDialogProps {
  open: boolean;
  shot: string | null;
  onClose: () => void;
}

export default function FeedbackDialog({ open, shot, onClose }: FeedbackDialogProps) {
  return (
    <Modal open={open} title={uiText('反馈问题')} onCancel={onClose} footer={null} destroyOnHidden>
      {shot ? (
        <img src={shot} alt={uiText('界面截图预览')} style={{ maxWidth: '100%' }} />
      ) : (
        <div className="dim">{uiText('（这次没能自动截到界面，直接文字描述即可）')}</div>
      )}
    </Modal>
  );
}
